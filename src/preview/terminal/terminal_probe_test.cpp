/*
 * Feeds parse_terminal_answers() fixed byte strings, with no terminal opened, and compares the
 * three flags it returns.
 */
#include "preview/terminal/terminal_probe.h"

#include <gtest/gtest.h>

#include <string>

namespace kestravo::preview {
namespace {

// The answers read out of what terminals send back, with keys typed in
// between and numbers that only look like the sixel attribute.
TEST(TerminalAnswers, AreReadFromTheRepliesAlone) {
  struct Case {
    const char* name;
    std::string bytes;
    bool answered;
    bool sixel;
    bool kitty;
  };
  // A number counts as 4 only when it stands whole between separators, and a kitty reply must open
  // with i=31 and then say OK. The arrow key's ESC [ A lacks the '?' and is passed over. In the
  // reply cut short, sixel stays false because da1_end() sets it only on reaching the closing 'c'.
  const Case kCases[] = {
      {"nothing came", "", false, false, false},
      {"a DA1 reply without graphics", "\x1b[?1;2c", true, false, false},
      {"a VT340's reply lists sixels", "\x1b[?63;1;2;4;6;9;15;16;22;28c", true, true, false},
      {"4 first", "\x1b[?4;22c", true, true, false},
      {"14 and 44 are not 4", "\x1b[?64;14;44c", true, false, false},
      {"the kitty query answered OK, then DA1", "\x1b_Gi=31;OK\x1b\\\x1b[?62;22c", true, false,
       true},
      {"the kitty query refused", "\x1b_Gi=31;ENOTSUPPORTED:no\x1b\\\x1b[?62;4c", true, true,
       false},
      {"another image's answer", "\x1b_Gi=7;OK\x1b\\\x1b[?62c", true, false, false},
      {"keys typed before the replies", "ab\x1b[A\x1b_Gi=31;OK\x1b\\x\x1b[?62;4c", true, true,
       true},
      {"a DA1 reply cut short", "\x1b[?62;4", false, false, false},
      {"the kitty answer counts before DA1 comes", "\x1b_Gi=31;OK\x1b\\", false, false, true},
  };
  for (const Case& c : kCases) {
    // Names the case in a failure's message, as the checks are the same for each.
    SCOPED_TRACE(c.name);
    const TerminalAnswers answers = parse_terminal_answers(c.bytes);
    EXPECT_EQ(answers.answered, c.answered);
    EXPECT_EQ(answers.sixel, c.sixel);
    EXPECT_EQ(answers.kitty, c.kitty);
  }
}

}  // namespace
}  // namespace kestravo::preview
