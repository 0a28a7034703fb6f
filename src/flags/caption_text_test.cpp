/*
 * Runs a table of lines through caption_for_printer and compares the exact bytes returned,
 * covering both conversion and the ways a line can fail to decode.
 */
#include "flags/caption_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestravo {
namespace {

TEST(CaptionText, Utf8LinesGoInThePrintersTableOthersAsTheyStand) {
  // Three of the malformed lines end in a valid C3 A9: a decoder that merely skipped the bad bytes
  // would turn it into 82 and fail the comparison. The fallback stands for a code point, not a
  // byte, so two four-byte characters give two question marks.
  struct Case {
    const char* name;
    std::string line;
    std::string sent;
  } const kCases[] = {
      // Valid UTF-8 with characters beyond ASCII: PC437.
      {"e acute", "Caf\xC3\xA9", "Caf\x82"},
      {"several, from both halves of the table", "\xC3\x87\xC3\xBC \xE2\x95\x90 \xCE\xB1\xC2\xB2",
       "\x80\x81 \xCD \xE0\xFD"},
      {"no such character: the fallback", "\xE2\x82\xAC 5 \xF0\x9F\x87\xBA\xF0\x9F\x87\xB8",
       "? 5 ??"},
      {"an alias of a PC437 character (Greek beta for sharp s)", "\xCE\xB2", "\xE1"},
      // Not UTF-8: the bytes as they stand.
      {"ASCII alone", "This is line one", "This is line one"},
      {"PC437 bytes", "Caf\x82 \xCD\xCD", "Caf\x82 \xCD\xCD"},
      {"Latin-1 bytes", "Caf\xE9", "Caf\xE9"},
      {"a sequence cut at the end", "Caf\xC3", "Caf\xC3"},
      {"an overlong form of '/'", "a\xC0\xAF\xC3\xA9", "a\xC0\xAF\xC3\xA9"},
      {"a surrogate", "\xED\xA0\x80\xC3\xA9", "\xED\xA0\x80\xC3\xA9"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80\xC3\xA9", "\xF4\x90\x80\x80\xC3\xA9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caption_for_printer(c.line), c.sent);
  }
}

}  // namespace
}  // namespace kestravo
