/*
 * Checks printable_for_report with two tables of cases, each giving a text, a byte limit and the
 * exact line expected. The first table holds bytes whose result needs no particular locale; the
 * second switches LC_CTYPE to UTF-8, where multibyte characters count as one unit.
 */
#include "base/report_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace kestravo {
namespace {

TEST(ReportText, ControlBytesAreEscapedAndLongTextIsCut) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string shown;
  } const cases[] = {
      {"printable ASCII as it is", "lp: Error - no queue", 120, "lp: Error - no queue"},
      {"a title sequence", "\x1b]0;owned\x07", 120, "\\x1b]0;owned\\x07"},
      {"a line end, DEL and a byte above 127", "a\nb\x7f\xc3", 120, "a\\x0ab\\x7f\\xc3"},
      {"a NUL", std::string("a\0b", 3), 120, "a\\x00b"},
      {"a backslash is doubled, so that an escape cannot be faked", "a\\x41", 120, "a\\\\x41"},
      {"exactly the limit is not cut", "abcd", 4, "abcd"},
      {"one more is", "abcde", 4, "abcd..."},
      {"the cut counts bytes of the text, not of its escapes", "\x01\x02\x03", 2, "\\x01\\x02..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable_for_report(c.text, c.limit), c.shown);
  }
}

// In a UTF-8 locale its characters stand as they are; a byte that is no
// character, and a C1 control character, are escaped; the cut never splits
// a character.
TEST(ReportText, AUtf8LocaleShowsItsCharactersAndEscapesTheRest) {
  const char* const before = std::setlocale(LC_CTYPE, nullptr);
  // Copied because a later setlocale call may overwrite the string that `before` points to.
  const std::string saved = before != nullptr ? before : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  // The U+009B text is two literals because a hex escape takes in every hex digit after it, so the
  // 2 would join \x9b. In the last case the two-byte character at offset 2 would end at 4, past
  // the limit of 3, so neither byte is shown.
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string shown;
  } const cases[] = {
      {"a name in UTF-8", "caf\xc3\xa9.txt", 120, "caf\xc3\xa9.txt"},
      {"a Latin-1 byte, no character of UTF-8", "caf\xe9.txt", 120, "caf\\xe9.txt"},
      {"U+009B, a C1 control character",
       "a\xc2\x9b"
       "2J",
       120,
       "a\\xc2\\x9b"
       "2J"},
      {"the cut before a character that does not fit", "ab\xc3\xa9", 3, "ab..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable_for_report(c.text, c.limit), c.shown);
  }
  // The locale belongs to the whole process, so it is put back for later tests; EXPECT_EQ, unlike
  // an ASSERT, lets a failed case still reach this line.
  std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
}  // namespace kestravo
