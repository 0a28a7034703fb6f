/*
 * Checks the walk over a whole text and the length told by a lead byte, both of which must agree
 * with read_utf8 on what is valid. The first test uses a table of texts, the second goes through
 * all 256 lead bytes.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestravo {
namespace {

TEST(Utf8Test, ForEachCodePointTakesOnlyStrictlyValidText) {
  struct {
    const char* name;
    std::string text;
    bool valid;
    std::vector<char32_t> code_points;  // those given before it stopped
  } const kCases[] = {
      {"empty", "", true, {}},
      {"ASCII and NUL", std::string("a\0z", 3), true, {'a', 0, 'z'}},
      {"two, three and four bytes",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x87\xBA",
       true,
       {0xE9, 0x20AC, 0x1F1FA}},
      {"the last code point", "\xF4\x8F\xBF\xBF", true, {0x10FFFF}},
      {"beyond U+10FFFF", "a\xF4\x90\x80\x80", false, {'a'}},
      {"overlong two bytes", "\xC1\xBF", false, {}},
      {"overlong three bytes", "\xE0\x9F\xBF", false, {}},
      {"a surrogate", "\xED\xA0\x80", false, {}},
      {"a stray continuation byte", "ab\x80", false, {'a', 'b'}},
      {"cut off at the end", "\xC3\xA9\xE2\x82", false, {0xE9}},
      {"a lead byte followed by ASCII", "\xC3z", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Collects code points even when the walk fails: "ab\x80" gives a and b, then false.
    std::vector<char32_t> seen;
    EXPECT_EQ(for_each_code_point(c.text, [&](char32_t cp) { seen.push_back(cp); }), c.valid);
    EXPECT_EQ(seen, c.code_points);
  }
}

TEST(Utf8Test, LengthByLeadByteAgreesWithTheReader) {
  // Each lead byte followed by the largest continuation bytes it allows.
  for (int lead = 0; lead <= 0xFF; ++lead) {
    SCOPED_TRACE(lead);
    const std::size_t expected = lead >= 0xC2 && lead <= 0xDF   ? 2
                                 : lead >= 0xE0 && lead <= 0xEF ? 3
                                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                : 1;
    EXPECT_EQ(utf8_length(static_cast<unsigned char>(lead)), expected);
    // Bytes that start no character are left out along with ASCII, as read_utf8 has nothing longer
    // to complete.
    if (expected == 1) continue;
    std::string bytes(1, static_cast<char>(lead));
    // After ED, a byte from A0 up would make a surrogate; after F4, one from 90 up would pass
    // U+10FFFF.
    bytes += lead == 0xED || lead == 0xF4 ? '\x8F' : '\xBF';
    // Two bytes are already there, so F4 gets two more: F4 8F BF BF, which is U+10FFFF.
    bytes.append(expected - 2, '\xBF');
    std::size_t length = 0;
    char32_t code_point = 0;
    ASSERT_EQ(read_utf8(bytes, &length, &code_point), Utf8::kComplete);
    EXPECT_EQ(length, expected);
  }
}

}  // namespace
}  // namespace kestravo
