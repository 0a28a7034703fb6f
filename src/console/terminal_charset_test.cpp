/*
 * Checks the conversion between UTF-8 and a terminal's character set in both directions, using
 * real iconv converters. Typed bytes can leave an incomplete character behind for the next call,
 * so the order of the from_terminal calls matters.
 */
#include "console/terminal_charset.h"

#include <gtest/gtest.h>

namespace kestravo {
namespace {

TEST(TerminalCharset, Utf8AndUnknownSetsNeedNoConverter) {
  EXPECT_EQ(TerminalCharset::for_codeset("UTF-8"), nullptr);
  EXPECT_EQ(TerminalCharset::for_codeset("NO-SUCH-SET"), nullptr);
}

TEST(TerminalCharset, Latin1BothWaysWithTheFallbackForWhatItLacks) {
  auto latin1 = TerminalCharset::for_codeset("ISO-8859-1");
  ASSERT_NE(latin1, nullptr);
  struct Row {
    const char* name;
    std::string utf8;
    std::string terminal;
  } const kRows[] = {
      {"ASCII", "ab ?", "ab ?"},
      {"e acute", "caf\xC3\xA9", "caf\xE9"},
      {"a smiley and a box corner: the fallback", "\xE2\x98\xBA\xE2\x94\x8C", "??"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(latin1->to_terminal(row.utf8), row.terminal);
  }
  EXPECT_EQ(latin1->from_terminal("caf\xE9\x1b[A"), "caf\xC3\xA9\x1b[A");
}

TEST(TerminalCharset, TypedBytesOfACharacterSplitAcrossReadsAndBytesOfNoCharacter) {
  // EUC-JP: two bytes for a kana, and 0xFF is no character of it.
  auto euc = TerminalCharset::for_codeset("EUC-JP");
  if (!euc) GTEST_SKIP() << "iconv has no EUC-JP";
  // The lone first byte of a pair is held back, and the next call puts it in front of its own
  // input.
  EXPECT_EQ(euc->from_terminal("a\xA4"), "a");
  EXPECT_EQ(euc->from_terminal("\xA2"), "\xE3\x81\x82");  // HIRAGANA LETTER A
  // The literal is split because b is a hex digit and would otherwise join the escape.
  EXPECT_EQ(euc->from_terminal("\xFF"
                               "b"),
            "\xFF"
            "b");
  auto ascii = TerminalCharset::for_codeset("ANSI_X3.4-1968");
  ASSERT_NE(ascii, nullptr);
  EXPECT_EQ(ascii->from_terminal("\xE9x"), "\xE9x");
  // One fallback for the whole two-byte character, not one per byte.
  EXPECT_EQ(ascii->to_terminal("\xC3\xA9x"), "?x");
}

}  // namespace
}  // namespace kestravo
