/*
 * Checks the code page 437 conversions from byte to glyph, from code point to byte, and from whole
 * text to UTF-8. Named rows drive two of the tests, a sweep over the byte values checks that
 * glyphs are unique and reversible, and short strings cover the text conversion. The glyph
 * functions draw pictures for control bytes while the text conversion keeps those bytes, so byte
 * 0x01 has a different expected result in each.
 */
#include "base/cp437.h"

#include <gtest/gtest.h>

#include <set>

namespace kestravo {
namespace {

TEST(Cp437, GlyphsOfTheLandmarkBytes) {
  struct Row {
    const char* name;
    unsigned char byte;
    const char* utf8;
  };
  const Row kRows[] = {
      {"NUL draws a blank", 0x00, " "},
      {"smiley", 0x01, "☺"},
      {"bullet", 0x07, "•"},
      {"note", 0x0D, "♪"},
      {"sun", 0x0F, "☼"},
      {"pointer right", 0x10, "►"},
      {"pilcrow", 0x14, "¶"},
      {"arrow left (ESC)", 0x1B, "←"},
      {"triangle down", 0x1F, "▼"},
      {"space", 0x20, " "},
      {"letter", 0x41, "A"},
      {"tilde", 0x7E, "~"},
      {"house", 0x7F, "⌂"},
      {"first of the upper half", 0x80, "Ç"},
      {"peseta", 0x9E, "₧"},
      {"light shade", 0xB0, "░"},
      {"box cross", 0xC5, "┼"},
      {"full block", 0xDB, "█"},
      {"alpha", 0xE0, "α"},
      {"sharp s", 0xE1, "ß"},
      {"micro", 0xE6, "µ"},
      {"square", 0xFE, "■"},
      {"no-break space draws a blank", 0xFF, " "},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cp437_utf8(row.byte), row.utf8);
  }
}

TEST(Cp437, EveryGlyphLeadsBackToItsByte) {
  // Catches a code point written twice or in the wrong row of the table.
  std::set<char32_t> seen;
  // 0x00 and 0xFF stay out of the sweep: the landmark table expects a blank for both, as for 0x20,
  // so they have no glyph of their own.
  for (int c = 0x01; c <= 0xFE; ++c) {
    SCOPED_TRACE(c);
    char32_t glyph = cp437_glyph(static_cast<unsigned char>(c));
    EXPECT_TRUE(seen.insert(glyph).second);
    // 0x7F is not part of the ASCII range here, since it draws a house and must pass the checks of
    // the other branch.
    if (c >= 0x20 && c < 0x7F) {
      EXPECT_EQ(glyph, static_cast<char32_t>(c));
    } else {
      EXPECT_GE(glyph, 0xA0u);
      // An empty optional equals no number, so a glyph without a way back fails here too.
      EXPECT_EQ(cp437_from_unicode(glyph), c);
    }
  }
}

TEST(Cp437, CodePointsToBytes) {
  struct Row {
    const char* name;
    char32_t code_point;
    std::optional<unsigned char> byte;
  };
  // Several code points may share one byte: U+00B5 and U+03BC both give 0xE6, though that byte has
  // a single glyph.
  const Row kRows[] = {
      {"ASCII letter", U'a', 'a'},
      {"control code stands for itself", U'\x01', 0x01},
      {"e-acute", U'é', 0x82},
      {"sharp s", U'ß', 0xE1},
      {"Greek beta", U'β', 0xE1},
      {"micro sign", U'\u00B5', 0xE6},
      {"Greek mu", U'\u03BC', 0xE6},
      {"Greek capital omega", U'\u03A9', 0xEA},
      {"ohm sign", U'\u2126', 0xEA},
      {"n-ary summation", U'\u2211', 0xE4},
      {"element of", U'\u2208', 0xEE},
      {"angstrom sign", U'\u212B', 0x8F},
      {"no-break space", U'\u00A0', 0xFF},
      {"euro sign", U'€', std::nullopt},
      {"e-grave capital", U'È', std::nullopt},
      {"emoji", U'\U0001F600', std::nullopt},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cp437_from_unicode(row.code_point), row.byte);
  }
}

TEST(Cp437, TextToUtf8KeepsAsciiAndControlCodes) {
  EXPECT_EQ(cp437_text_to_utf8("a/b.txt"), "a/b.txt");
  EXPECT_EQ(cp437_text_to_utf8("\x01\x09\x1f"), "\x01\x09\x1f");
  // 0xFF becomes U+00A0 here, and 0x7F becomes the house although ASCII counts it as a control
  // code.
  EXPECT_EQ(cp437_text_to_utf8("caf\x82 \x7f\xe1\xff"), "café ⌂ß\u00A0");
  EXPECT_EQ(cp437_text_to_utf8(""), "");
}

}  // namespace
}  // namespace kestravo
