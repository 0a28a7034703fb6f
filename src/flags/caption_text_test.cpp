#include "flags/caption_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestravo {
namespace {

// What one caption file's lines become for the printer: converted from UTF-8
// only when the whole file reads as UTF-8 text for PC437.
std::vector<std::string> printed(const std::vector<std::string>& lines) {
  if (!captions_are_utf8(lines)) return lines;
  std::vector<std::string> sent;
  for (const std::string& line : lines) sent.push_back(caption_for_printer(line));
  return sent;
}

TEST(CaptionText, AFileIsConvertedFromUtf8OnlyWhenAllOfItReadsAsUtf8ForPc437) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> sent;
  } const kCases[] = {
      // UTF-8 whose every character is in PC437, or transliterated into it.
      {"e acute", {"Caf\xC3\xA9"}, {"Caf\x82"}},
      {"several, from both halves of the table",
       {"\xC3\x87\xC3\xBC \xE2\x95\x90", "\xCE\xB1\xC2\xB2"},
       {"\x80\x81 \xCD", "\xE0\xFD"}},
      {"an alias of a PC437 character (Greek beta for sharp s)", {"\xCE\xB2"}, {"\xE1"}},
      {"the euro sign, transliterated", {"5 \xE2\x82\xAC"}, {"5 EUR"}},
      {"an accent as a combining character: dropped", {"Cafe\xCC\x81"}, {"Cafe"}},
      {"typographic quotes and a ligature", {"\xE2\x80\x9Cq\xE2\x80\x9D \xC5\x92"}, {"\"q\" OE"}},
      // PC437 that happens to be valid UTF-8: characters of other scripts
      // without a PC437 glyph, so the whole file goes as it stands.
      {"PC437 box corners, light and double, and letters",
       {"\xC9\xBB", "\xC3\xBF \xCD\xBB", "\xE1\x81\x82"},
       {"\xC9\xBB", "\xC3\xBF \xCD\xBB", "\xE1\x81\x82"}},
      {"PC437 '\xE2\x94\x9C\xE2\x94\x90 \xE2\x95\x90\xE2\x95\x97' alone (a Greek letter read as "
       "UTF-8)",
       {"\xC3\xBF \xCD\xBB"},
       {"\xC3\xBF \xCD\xBB"}},
      {"a UTF-8 line beside a PC437 one: the file goes as it stands",
       {"Caf\xC3\xA9", "\xC9\xBB"},
       {"Caf\xC3\xA9", "\xC9\xBB"}},
      {"a character without a glyph or a transliteration",
       {"\xF0\x9F\x87\xBA 5"},
       {"\xF0\x9F\x87\xBA 5"}},
      // Not UTF-8, or ASCII alone: the bytes as they stand.
      {"ASCII alone", {"This is line one", ""}, {"This is line one", ""}},
      {"PC437 bytes", {"Caf\x82 \xCD\xCD"}, {"Caf\x82 \xCD\xCD"}},
      {"a UTF-8 line beside a PC437 line that is not UTF-8",
       {"Caf\xC3\xA9", "Caf\x82"},
       {"Caf\xC3\xA9", "Caf\x82"}},
      {"Latin-1 bytes", {"Caf\xE9"}, {"Caf\xE9"}},
      {"a sequence cut at the end", {"Caf\xC3"}, {"Caf\xC3"}},
      {"an overlong form of '/'", {"a\xC0\xAF\xC3\xA9"}, {"a\xC0\xAF\xC3\xA9"}},
      {"a surrogate", {"\xED\xA0\x80\xC3\xA9"}, {"\xED\xA0\x80\xC3\xA9"}},
      {"beyond U+10FFFF", {"\xF4\x90\x80\x80\xC3\xA9"}, {"\xF4\x90\x80\x80\xC3\xA9"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printed(c.lines), c.sent);
  }
}

}  // namespace
}  // namespace kestravo
