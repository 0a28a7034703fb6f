/*
 * Compares printable_for_report with exact expected strings, one table row per rule.
 */
#include "printer/report_text.h"

#include <gtest/gtest.h>

namespace kestravo {
namespace {

TEST(ReportText, ControlBytesAreEscapedAndLongTextIsCut) {
  struct Case {
    const char* name;
    // A std::string, so that the NUL row can give its length.
    std::string text;
    // Bounds the input, not the result: with 2, three control bytes become two four-character
    // escapes and the dots, 11 characters.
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

}  // namespace
}  // namespace kestravo
