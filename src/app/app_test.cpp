#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/program.h"
#include "console/fake_terminal.h"
#include "console/screen.h"
#include "printer/fake_port.h"
#include "support/screen_texts.h"

namespace kestravo {
namespace {

using test_support::kAnyKeyRow;
using test_support::kLargeFlagRows;
using test_support::kMenuPrompt;
using test_support::kSmallFlagRows;
using test_support::kTitleRow;

// A whole screen in Screen::snapshot() form: the given rows, every other row blank.
std::string screen_of(const std::map<int, std::string>& rows) {
  return test_support::screen_of(rows, Screen::kRows);
}

// The description screen with the prompt on row 17, and further rows.
std::string menu_screen(std::map<int, std::string> more = {}) {
  return screen_of(test_support::menu_rows(std::move(more)));
}

const std::string kRetryScreen =
    screen_of({{10, std::string(26, ' ') + "ENTER 'L', 'S', OR 'ENTER'"},
               {12, std::string(25, ' ') + "Press any key to continue..."}});

// The whole program in-process on a scripted terminal.
class ProgramRig {
 public:
  // The exit status, or nullopt when the program was still waiting for input
  // when the script ran out.
  std::optional<int> run() {
    try {
      return run_program(terminal, port);
    } catch (const FakeTerminal::OutOfInput&) {
      return std::nullopt;
    }
  }

  const Screen& screen() const { return terminal.last_shown(); }
  std::string row(int r) const {
    std::string text = screen().row_text(r);
    return text.erase(text.find_last_not_of(' ') + 1);
  }

  FakeTerminal terminal;
  RecordingPort port;
};

TEST(ProgramTest, TitleScreenLayout) {
  ProgramRig rig;
  ASSERT_EQ(rig.run(), std::nullopt);  // waiting at the title

  const Screen& screen = rig.screen();
  EXPECT_EQ(screen.row_text(1), std::string(28, ' ') + kTitleRow + std::string(31, ' '));
  for (int r : {2, 7, 12, 16, 17, 18, 20, 21, 22, 23, 24, 25}) {
    EXPECT_EQ(rig.row(r), "") << "row " << r;
  }
  // The notice lines: text from the column behind the indent, on every row of
  // the three blocks.
  for (int r = 3; r <= 15; ++r) {
    if (r == 7 || r == 12) continue;
    const int indent = r <= 6 ? 24 : 7;
    const std::string text = screen.row_text(r);
    EXPECT_EQ(text.find_first_not_of(' '), static_cast<std::size_t>(indent)) << "row " << r;
  }
  EXPECT_EQ(rig.row(19), kAnyKeyRow);
  EXPECT_EQ(screen.cursor_row(), 20);
  EXPECT_EQ(screen.cursor_column(), 1);
  EXPECT_FALSE(screen.cursor_visible());
}

TEST(ProgramTest, AnyKeyShowsTheDescriptionAndTheMenuPrompt) {
  ProgramRig rig;
  rig.terminal.type("\x1b[A");         // typed ahead: any key ends the title wait, an arrow too
  ASSERT_EQ(rig.run(), std::nullopt);  // waiting for the answer

  EXPECT_EQ(rig.screen().snapshot(), menu_screen());
  EXPECT_EQ(rig.screen().cursor_row(), 17);
  EXPECT_EQ(rig.screen().cursor_column(), 67);
  EXPECT_TRUE(rig.screen().cursor_visible());
}

TEST(ProgramTest, MenuAnswers) {
  enum class Leads { kSmallFlag, kLargeFlag, kEnd, kRetry };
  struct Case {
    const char* answer;
    Leads leads;
  } const kCases[] = {
      {"s", Leads::kSmallFlag},   {"S", Leads::kSmallFlag},
      {" l ", Leads::kLargeFlag}, {"\"l\"", Leads::kLargeFlag},
      {"L", Leads::kLargeFlag},   {"", Leads::kEnd},
      {"   ", Leads::kEnd},       {"LS", Leads::kRetry},
      {"Large", Leads::kRetry},   {"1", Leads::kRetry},
      {"2", Leads::kRetry},       {"\"S \"", Leads::kRetry},  // a quoted blank stays
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("answer [") + c.answer + "]");
    ProgramRig rig;
    rig.terminal.type(" ");
    rig.terminal.type(std::string(c.answer) + "\r");
    const std::optional<int> status = rig.run();

    switch (c.leads) {
      case Leads::kSmallFlag:
        EXPECT_EQ(status, std::nullopt);
        EXPECT_EQ(rig.row(1), kSmallFlagRows[0]);
        break;
      case Leads::kLargeFlag:
        EXPECT_EQ(status, std::nullopt);
        EXPECT_EQ(rig.row(1), kLargeFlagRows[0]);
        break;
      case Leads::kEnd: {
        EXPECT_EQ(status, 0);
        // The screen is left as it was: the prompt on row 17, the cursor
        // behind what was typed.
        EXPECT_EQ(rig.screen().snapshot(), menu_screen());
        EXPECT_EQ(rig.screen().cursor_row(), 17);
        EXPECT_EQ(rig.screen().cursor_column(),
                  67 + static_cast<int>(std::string(c.answer).size()));
        break;
      }
      case Leads::kRetry:
        EXPECT_EQ(status, std::nullopt);  // waiting for any key
        EXPECT_EQ(rig.screen().snapshot(), kRetryScreen);
        break;
    }
    // Nothing reached the printer, which was not even opened.
    EXPECT_EQ(rig.port.open_attempts, 0);
    EXPECT_EQ(rig.port.received, "");
  }
}

TEST(ProgramTest, TheSmallFlagEndsOnAnEmptyEntryWithoutPrinting) {
  ProgramRig rig;
  rig.terminal.type(" ");
  rig.terminal.type("s\r");
  rig.terminal.type("\r");
  EXPECT_EQ(rig.run(), 0);
  EXPECT_EQ(rig.row(1), kSmallFlagRows[0]);
  EXPECT_EQ(rig.port.open_attempts, 0);
  EXPECT_EQ(rig.port.received, "");
}

TEST(ProgramTest, RetryScreensLeadBackToTheSameMenu) {
  ProgramRig rig;
  rig.terminal.type(" ");
  rig.terminal.type("LS\r");
  rig.terminal.type("x");  // any key on the retry screen
  rig.terminal.type("2\r");
  rig.terminal.type("\x1bOP");  // F1: any key
  ASSERT_EQ(rig.run(), std::nullopt);

  EXPECT_EQ(rig.screen().snapshot(), menu_screen());
  EXPECT_EQ(rig.screen().cursor_row(), 17);
  EXPECT_EQ(rig.screen().cursor_column(), 67);
  EXPECT_TRUE(rig.screen().cursor_visible());
}

TEST(ProgramTest, AnAnswerWithACommaIsAskedForAgainBelow) {
  ProgramRig rig;
  rig.terminal.type(" ");
  rig.terminal.type("L,S\r");
  ASSERT_EQ(rig.run(), std::nullopt);
  EXPECT_EQ(rig.screen().snapshot(),
            menu_screen({{17, kMenuPrompt + "L,S"}, {18, "Redo from start"}, {19, kMenuPrompt}}));
  EXPECT_EQ(rig.screen().cursor_row(), 19);
  EXPECT_EQ(rig.screen().cursor_column(), 67);
}

}  // namespace
}  // namespace kestravo
