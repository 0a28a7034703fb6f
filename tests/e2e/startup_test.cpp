// The built program in a pseudo-terminal: the title screen, the description
// screen and menu prompt, the ways the menu ends the program, and what the
// terminal looks like afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"
#include "session_checks.h"
#include "support/temp_folder.h"

namespace kestravo::e2e {
namespace {

class Startup : public ::testing::Test {
 protected:
  void start() {
    std::string error;
    ASSERT_TRUE(run_.start(&error)) << error;
  }
  void start_at_menu() {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(reach_menu(d_)) << d_.dump();
  }

  ProgramRun run_{kBinary};
  PtyDriver& d_ = run_.driver();
};

TEST_F(Startup, TitleScreenThenAnyKeyShowsTheDescriptionAndPrompt) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_for_title(d_)) << d_.dump();
  EXPECT_EQ(d_.row_cells(1), std::string(28, ' ') + kTitleRow + std::string(31, ' '));
  EXPECT_EQ(d_.row_text(19), kAnyKeyRow);
  // The notice lines are free text, but each stays on its own row after its
  // indent, between the empty rows.
  for (int row : {2, 7, 12, 16, 17, 18, 20, 21, 22, 23, 24, 25}) {
    EXPECT_TRUE(d_.row_is_blank(row)) << "row " << row << "\n" << d_.dump();
  }
  for (int row = 3; row <= 15; ++row) {
    if (row == 7 || row == 12) continue;
    const int indent = row <= 6 ? 24 : 7;
    EXPECT_EQ(d_.text_at(row, 1, indent), std::string(indent, ' ')) << "row " << row;
  }
  EXPECT_FALSE(d_.cursor_visible()) << d_.dump();
  // The title waits in raw mode: the key below reaches the program without
  // a line end and is not echoed.
  auto modes = d_.slave_modes();
  ASSERT_TRUE(modes);
  EXPECT_FALSE(modes->icanon || modes->echo) << modes->describe();

  ASSERT_TRUE(d_.write(" "));
  EXPECT_TRUE(wait_for_prompt(d_, menu_screen(), 17, 67)) << d_.dump();
  EXPECT_EQ(d_.screen_text(), menu_screen());
  EXPECT_EQ(d_.cursor_row(), 17);
  EXPECT_EQ(d_.cursor_col(), 67);
  EXPECT_TRUE(d_.cursor_visible());
  EXPECT_FALSE(d_.alt_screen_used());
  EXPECT_EQ(d_.bells(), 0);
}

TEST_F(Startup, EmptyAnswerEndsAndLeavesTheScreenAndTerminalAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(start_at_menu());
  ASSERT_TRUE(d_.write("\r"));
  auto status = d_.wait_exit();
  ASSERT_TRUE(status) << d_.dump();
  EXPECT_EQ(*status, exited_with(0));
  EXPECT_EQ(d_.screen_text(), menu_screen());
  expect_terminal_given_back(d_);
  // The shell's prompt comes on the row below the program's last row.
  EXPECT_EQ(d_.cursor_row(), 18) << d_.dump();
  EXPECT_EQ(d_.cursor_col(), 1) << d_.dump();
  EXPECT_FALSE(run_.printer_bytes()) << "the printer was opened";
}

TEST_F(Startup, UnknownAnswersShowTheRetryScreenThenTheSameMenu) {
  ASSERT_NO_FATAL_FAILURE(start_at_menu());
  const std::string retry =
      screen_of({{10, std::string(26, ' ') + "ENTER 'L', 'S', OR 'ENTER'"},
                 {12, std::string(25, ' ') + "Press any key to continue..."}});
  for (const char* answer : {"x", "LS", "Large", "1"}) {
    SCOPED_TRACE(answer);
    ASSERT_TRUE(d_.write(std::string(answer) + "\r"));
    ASSERT_TRUE(d_.wait_until([&](const PtyDriver& p) { return p.screen_text() == retry; }))
        << d_.dump();
    EXPECT_FALSE(d_.cursor_visible());
    ASSERT_TRUE(d_.write(" "));
    ASSERT_TRUE(wait_for_prompt(d_, menu_screen(), 17, 67)) << d_.dump();
  }
  ASSERT_TRUE(d_.write("\r"));
  auto status = d_.wait_exit();
  ASSERT_TRUE(status) << d_.dump();
  EXPECT_EQ(*status, exited_with(0));
}

TEST_F(Startup, AnswerWithACommaIsAskedForAgainBelow) {
  ASSERT_NO_FATAL_FAILURE(start_at_menu());
  ASSERT_TRUE(d_.write("L,S\r"));
  const std::string asked_again =
      menu_screen({{17, kMenuPrompt + "L,S"}, {18, "Redo from start"}, {19, kMenuPrompt}});
  EXPECT_TRUE(wait_for_prompt(d_, asked_again, 19, 67)) << d_.dump();
  EXPECT_EQ(d_.screen_text(), asked_again);
  ASSERT_TRUE(d_.write("\r"));
  auto status = d_.wait_exit();
  ASSERT_TRUE(status) << d_.dump();
  EXPECT_EQ(*status, exited_with(0));
  EXPECT_EQ(d_.screen_text(), asked_again);
}

TEST_F(Startup, EditingKeysFromTheTerminalEditTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(start_at_menu());
  // "qL", Home, Del -> "L"; End, "z" -> "Lz"; Left, Del -> "L".
  ASSERT_TRUE(d_.write("qL"));
  for (Key key : {Key::home, Key::del, Key::end}) ASSERT_TRUE(d_.press(key));
  ASSERT_TRUE(d_.write("z"));
  for (Key key : {Key::left, Key::del}) ASSERT_TRUE(d_.press(key));
  EXPECT_TRUE(wait_for_prompt(d_, menu_screen({{17, kMenuPrompt + "L"}}), 17, 68)) << d_.dump();
  ASSERT_TRUE(d_.press(Key::enter));
  EXPECT_TRUE(wait_for_prompt(d_, large_flag_screen(), 20, 48)) << d_.dump();
}

TEST_F(Startup, LongAnswerWrapsAndTheBellRefusesThe256thCharacter) {
  ASSERT_NO_FATAL_FAILURE(start_at_menu());
  ASSERT_TRUE(d_.write(std::string(256, 'x')));
  // 66 + 255 characters: 14 behind the prompt, three full rows, one more.
  const std::string full = menu_screen({{17, kMenuPrompt + std::string(14, 'x')},
                                        {18, std::string(80, 'x')},
                                        {19, std::string(80, 'x')},
                                        {20, std::string(80, 'x')},
                                        {21, "x"}});
  EXPECT_TRUE(d_.wait_until([&](const PtyDriver& p) {
    return p.screen_text() == full && p.bells() == 1 && p.cursor_row() == 21 && p.cursor_col() == 2;
  })) << d_.dump();
  EXPECT_EQ(d_.screen_text(), full);
  EXPECT_EQ(d_.bells(), 1);
  ASSERT_TRUE(d_.write("\r"));
  EXPECT_TRUE(d_.wait_for_text(10, 27, "ENTER 'L', 'S', OR 'ENTER'")) << d_.dump();
}

TEST_F(Startup, CtrlCWhileTypingBreaksAndAKeyEnds) {
  ASSERT_NO_FATAL_FAILURE(start_at_menu());
  ASSERT_TRUE(d_.write("ab\x03"));
  const std::string broken =
      menu_screen({{17, kMenuPrompt + "ab*Break*"}, {18, "Hit any key to return to system"}});
  ASSERT_TRUE(d_.wait_until([&](const PtyDriver& p) { return p.screen_text() == broken; }))
      << d_.dump();
  ASSERT_TRUE(d_.running()) << "ended without waiting for a key: " << d_.dump();
  // The program empties its keyboard buffer after a pause, so keep pressing.
  auto status = d_.press_until_exit(" ");
  ASSERT_TRUE(status) << d_.dump();
  EXPECT_EQ(*status, exited_with(0));
  EXPECT_EQ(d_.screen_text(), broken);
  expect_terminal_given_back(d_);
}

TEST(Signals, SigtermRestoresTheTerminal) {
  // At the title the cursor is hidden, at the menu prompt it is shown: the
  // program must give back a visible cursor either way.
  struct Case {
    const char* name;
    bool (*reach)(PtyDriver&);
  } const kCases[] = {
      {"at the title", &wait_for_title},
      {"at the menu prompt", &reach_menu},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(kBinary);
    std::string error;
    ASSERT_TRUE(run.start(&error)) << error;
    PtyDriver& d = run.driver();
    ASSERT_TRUE(c.reach(d)) << d.dump();
    const std::size_t before = d.output_log().size();
    ASSERT_TRUE(d.kill(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(expect_ended_by_signal(d, SIGTERM, before));
  }
}

// A terminal the program cannot draw on: one line on standard error, exit
// status 1, not one byte to the terminal and its modes untouched.
TEST_F(Startup, UnusableTerminalIsRefusedWithOneLineOnStderr) {
  struct Case {
    const char* name;
    int rows, cols;
    std::string term;
    std::string message;
  } const kCases[] = {
      // 80x24 and more is enough: rows 1 to 24 are what the screens use.
      {"one column short", 25, 79, "xterm-256color",
       "kestravo needs a terminal of at least 80x24; this one is 79x25"},
      {"one row short of 24", 23, 80, "xterm-256color",
       "kestravo needs a terminal of at least 80x24; this one is 80x23"},
      {"no cursor addressing", 25, 80, "dumb",
       "kestravo needs a terminal that can place its cursor and clear its screen; TERM=dumb "
       "cannot"},
      // Cursor addressing without a clear or an erase to the end of the screen.
      {"no way to clear", 25, 80, "kestravo-no-clear",
       "kestravo needs a terminal that can place its cursor and clear its screen; "
       "TERM=kestravo-no-clear cannot"},
      {"a terminal not in the database", 25, 80, "no-such-terminal",
       "kestravo needs a terminal that can place its cursor and clear its screen; "
       "TERM=no-such-terminal is not in the terminal database"},
  };
  // A terminal database of one entry with cup and no clear, ed or el, for the row
  // above (from the test's own description, compiled with tic).
  test_support::TempFolder database("kestravo-terminfo");
  {
    std::ofstream(database.path() + "/no-clear.src")
        << "kestravo-no-clear|cursor addressing only,\n"
           "\tcols#80, lines#24, cup=\\E[%i%p1%d;%p2%dH, cr=\\r, ind=\\n,\n";
  }
  const std::string compile =
      "tic -o '" + database.path() + "' '" + database.path() + "/no-clear.src' 2>/dev/null";
  ASSERT_EQ(std::system(compile.c_str()), 0) << "tic could not compile the test's entry";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(kBinary);
    std::string error;
    ASSERT_TRUE(run.start({.rows = c.rows,
                           .cols = c.cols,
                           .capture_stderr = true,
                           .env = {{"TERMINFO", database.path()}},
                           .term = c.term},
                          &error))
        << error;
    PtyDriver& d = run.driver();
    auto status = d.wait_exit();
    ASSERT_TRUE(status) << d.dump();
    EXPECT_EQ(*status, exited_with(1));
    EXPECT_EQ(d.stderr_text(), c.message + "\n");
    EXPECT_EQ(d.output_log(), "") << "wrote to a terminal it refused";
    expect_terminal_given_back(d, 0, GivenBack::kModesOnly);
  }
}

}  // namespace
}  // namespace kestravo::e2e
