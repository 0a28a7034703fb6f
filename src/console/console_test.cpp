#include "console/console.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error_code.h"
#include "console/fake_terminal.h"
#include "console/keys.h"

namespace kestravo {
namespace {

using std::chrono::milliseconds;

// Row r of the console's screen without its trailing blanks.
std::string row(const Console& console, int r) {
  std::string text = console.screen().row_text(r);
  // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text is
  // erased and the row reads as "".
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

class ConsoleTest : public testing::Test {
 protected:
  // Declared before the console, which keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  FakeTerminal terminal;
  Console console{terminal};
};

TEST_F(ConsoleTest, TypedTextIsEchoedBehindThePromptAndTheCursorStaysBehindIt) {
  console.place_cursor(3, 5);
  terminal.type("Smith\r");
  EXPECT_EQ(console.input_text("Name "), "Smith");
  EXPECT_EQ(row(console, 3), "    Name Smith");
  EXPECT_EQ(console.screen().cursor_row(), 3);
  // "Name " fills columns 5 to 9 and "Smith" 10 to 14.
  EXPECT_EQ(console.screen().cursor_column(), 15);
  EXPECT_FALSE(console.screen().cursor_visible());
}

TEST_F(ConsoleTest, TheTerminalIsBroughtUpToDateOnlyWhenTheProgramWaits) {
  console.print_line("one");
  console.place_cursor(5, 5);
  console.print_text("two");
  EXPECT_EQ(terminal.frames(), 0);  // no wait yet: nothing was sent
  terminal.type("abc\r");
  EXPECT_EQ(console.input_text("? "), "abc");
  // One frame, at the first key wait: the prompt with the cursor shown. The
  // keys typed ahead were echoed into the model without further frames.
  EXPECT_EQ(terminal.frames(), 1);
  EXPECT_EQ(terminal.last_shown().row_text(5).substr(0, 11), "    two?   ");
  EXPECT_TRUE(terminal.last_shown().cursor_visible());
  // The next wait shows the screen as it is then.
  EXPECT_THROW(console.wait_key(), FakeTerminal::OutOfInput);
  EXPECT_EQ(terminal.frames(), 2);
  EXPECT_EQ(terminal.last_shown().snapshot(), console.screen().snapshot());
  EXPECT_FALSE(terminal.last_shown().cursor_visible());
  EXPECT_EQ(terminal.last_shown().cursor_column(), 13);
}

// The suspend key is no key at a wait for any key, nor at a prompt, where the
// line typed so far stays; a suspend key that is a printable character is a
// typed one at a prompt.
TEST_F(ConsoleTest, TheSuspendKeySuspendsAndTheWaitGoesOn) {
  terminal.set_suspend_key('\x1a');
  terminal.type("\x1a");
  terminal.type(" ");
  console.wait_any_key();
  EXPECT_EQ(terminal.suspensions(), 1);
  EXPECT_EQ(terminal.chunks_left(), 0u);
  terminal.type("ab\x1a");
  terminal.type("c\r");
  EXPECT_EQ(console.input_text("? "), "abc");
  EXPECT_EQ(terminal.suspensions(), 2);
  terminal.set_suspend_key('z');
  terminal.type("az\r");
  EXPECT_EQ(console.input_text("? "), "az");
  EXPECT_EQ(terminal.suspensions(), 2);
  terminal.type("z ");
  console.wait_any_key();
  EXPECT_EQ(terminal.suspensions(), 3);
}

TEST_F(ConsoleTest, AfterEnterTheNextPrintContinuesOnTheSameRow) {
  terminal.type("60\r");
  const std::int16_t value = console.input_integer("N");
  console.print_integer_line(value);
  EXPECT_EQ(row(console, 1), "N60 60");
  // ENTER itself starts no new row; only the line end of print_integer_line does.
  EXPECT_EQ(console.screen().cursor_row(), 2);
  EXPECT_EQ(console.screen().cursor_column(), 1);
}

TEST_F(ConsoleTest, CursorIsLeftAtTheEndOfTheLineEvenWhenEditingElsewhere) {
  terminal.type("abc\x1b[H\r");  // Home, then ENTER
  console.input_text("> ");
  // "abc" stands in columns 3 to 5. Home moved the edit position back to column 3, but accepting
  // the line places the cursor by its length, not by that position.
  EXPECT_EQ(console.screen().cursor_column(), 6);
}

TEST_F(ConsoleTest, PromptEndingInColumnEightyStartsTheLineOnTheNextRow) {
  // The ten characters fill columns 71 to 80 and leave the cursor at 81. read_line turns that
  // pending wrap into a line end before the echo takes its starting cell.
  console.place_cursor(5, 71);
  terminal.type("ok\r");
  console.input_text("0123456789");
  EXPECT_EQ(row(console, 5).substr(70), "0123456789");
  EXPECT_EQ(row(console, 6), "ok");
}

TEST_F(ConsoleTest, LinesThatCannotBeTakenAreAskedForAgain) {
  struct Case {
    const char* name;
    bool integer;
    const char* bad;
    std::vector<std::string> report;  // the rows between the bad line and the new prompt
  };
  // 32767.5 lies just above the largest 16-bit value, so it probes the edge of the range where
  // 123456 is far outside it.
  const Case kCases[] = {
      {"text with a comma", false, "a,b", {"Redo from start"}},
      {"text after the closing quote", false, "\"a\"b", {"Redo from start"}},
      {"letters after a number", true, "12abc", {"Redo from start"}},
      {"overflow", true, "123456", {"Overflow", "Redo from start"}},
      {"32767.5", true, "32767.5", {"Overflow", "Redo from start"}},
      {"type mismatch", true, "1.5%", {"Type mismatch", "Redo from start"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // These hide the fixture's members, so each case starts with a blank screen and an empty
    // script.
    FakeTerminal terminal;
    Console console(terminal);
    console.place_cursor(2, 1);
    terminal.type(std::string(c.bad) + "\r");
    // A line both readers accept, which ends the retry loop; without it the repeated prompt would
    // throw OutOfInput.
    terminal.type("7\r");
    if (c.integer) {
      EXPECT_EQ(console.input_integer("Offset "), 7);
    } else {
      EXPECT_EQ(console.input_text("Offset "), "7");
    }
    // For "123456" the bad line is on row 2, "Overflow" on 3, "Redo from start" on 4 and the new
    // prompt on 5, where the cursor stays.
    int r = 2;
    EXPECT_EQ(row(console, r++), "Offset " + std::string(c.bad));
    for (const std::string& line : c.report) EXPECT_EQ(row(console, r++), line);
    EXPECT_EQ(row(console, r), "Offset 7");
    EXPECT_EQ(console.screen().cursor_row(), r);
  }
}

TEST_F(ConsoleTest, The256thCharacterSoundsTheBellAndIsNotTaken) {
  terminal.type(std::string(256, 'x') + "\r");
  const std::string value = console.input_text("");
  EXPECT_EQ(value, std::string(255, 'x'));
  // One bell for the one refused character; the ENTER behind it is still accepted.
  EXPECT_EQ(terminal.bells(), 1);
  // 255 characters from column 1 fill three rows and 15 columns of a fourth.
  EXPECT_EQ(row(console, 3), std::string(80, 'x'));
  EXPECT_EQ(row(console, 4), std::string(15, 'x'));
  EXPECT_EQ(console.screen().cursor_row(), 4);
  EXPECT_EQ(console.screen().cursor_column(), 16);
}

TEST_F(ConsoleTest, ALineGrowingBelowRowTwentyFourScrollsAndIsRedrawnWhereItMoved) {
  console.place_cursor(25, 1);
  console.print_text("bottom");
  console.place_cursor(24, 1);
  terminal.type("P" + std::string(99, 'a'));  // fills row 24 and 20 columns below it
  terminal.type(std::string("\x1b"));         // erases the line again
  terminal.type("hi\r");
  EXPECT_EQ(console.input_text("> "), "hi");
  // The scroll moved the prompt from row 24 to 23, and LineEcho lowered its stored row to match.
  // With the old row number "hi" would be drawn on row 24, away from its prompt.
  EXPECT_EQ(row(console, 23), "> hi");
  EXPECT_EQ(row(console, 24), "");  // the longer line's leftovers are blanked
  EXPECT_EQ(row(console, 25), "bottom");
  EXPECT_EQ(console.screen().cursor_row(), 23);
  EXPECT_EQ(console.screen().cursor_column(), 5);
}

TEST_F(ConsoleTest, CursorIsShownAtTheEditPositionWhileTyping) {
  const std::string kLeft = "\x1b[D";
  const std::string kIns = "\x1b[2~";
  struct Case {
    const char* name;
    std::string keys;
    int column;
    CursorShape shape;
  };
  // The prompt takes columns 1 and 2, so "abc" ends in 5 and the cursor waits in 6. The 78
  // characters of the last case fill columns 3 to 80; no second row is opened until another
  // character needs it.
  const Case kCases[] = {
      {"at the end", "abc", 6, CursorShape::kUnderline},
      {"moved left", "abc" + kLeft, 5, CursorShape::kUnderline},
      {"insert mode", "abc" + kIns, 6, CursorShape::kHalfBlock},
      {"ends in column 80: pending wrap", std::string(78, 'y'), 81, CursorShape::kUnderline},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeTerminal terminal;
    Console console(terminal);
    terminal.type(c.keys);
    // The script ends before ENTER, so the input is caught while it waits.
    EXPECT_THROW(console.input_text("> "), FakeTerminal::OutOfInput);
    const Screen& shown = terminal.last_shown();
    EXPECT_TRUE(shown.cursor_visible());
    EXPECT_EQ(shown.cursor_row(), 1);
    EXPECT_EQ(shown.cursor_column(), c.column);
    EXPECT_EQ(shown.cursor_shape(), c.shape);
  }
}

TEST_F(ConsoleTest, BreakReportsWaitsForOneKeyAndEndsTheProgram) {
  console.print_line("before");
  terminal.type("ab\x03");
  terminal.type("z");                            // typed ahead: emptied at once
  terminal.type_after(milliseconds(100), "y");   // during the pause: emptied after it
  terminal.type_after(milliseconds(2000), "k");  // the key that ends the report
  try {
    console.input_text("? ");
    FAIL() << "input_text returned";
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.exit_status, 0);
  }
  EXPECT_EQ(row(console, 2), "? ab*Break*");
  EXPECT_EQ(row(console, 3), "Hit any key to return to system");
  EXPECT_EQ(console.screen().cursor_row(), 4);
  EXPECT_EQ(console.screen().cursor_column(), 1);
  EXPECT_GT(terminal.paused(), milliseconds(100));
  EXPECT_EQ(terminal.chunks_left(), 0u);  // "k" was the key read, not "z" or "y"
  EXPECT_FALSE(terminal.last_shown().cursor_visible());
}

TEST_F(ConsoleTest, FatalReport) {
  console.print_text("work");
  terminal.type("x");
  terminal.type_after(milliseconds(1000), "k");
  EXPECT_THROW(console.fatal_report("Device fault in recovery"), ProgramEnd);
  EXPECT_EQ(row(console, 1), "work");
  EXPECT_EQ(row(console, 2), "Device fault in recovery");
  EXPECT_EQ(row(console, 3), "");
  EXPECT_EQ(row(console, 4), "Hit any key to return to system");
  EXPECT_EQ(console.screen().cursor_row(), 5);
  EXPECT_EQ(terminal.chunks_left(), 0u);
}

TEST_F(ConsoleTest, EndProgramShowsTheScreenAndLeavesIt) {
  console.print_text("last words");
  EXPECT_THROW(console.end_program(), ProgramEnd);
  EXPECT_EQ(row(console, 1), "last words");
  EXPECT_EQ(terminal.chunks_left(), 0u);
}

TEST_F(ConsoleTest, KeysTypedAheadAreKeptForTheNextWait) {
  terminal.type("5\r");
  terminal.type("q");
  // Reads only the first chunk; "q" stays queued in the terminal, not in the console's own key
  // buffer.
  EXPECT_EQ(console.input_integer("N"), 5);
  console.wait_any_key();  // "q" ends it at once
  EXPECT_EQ(terminal.chunks_left(), 0u);
  EXPECT_THROW(console.wait_any_key(), FakeTerminal::OutOfInput);
}

TEST_F(ConsoleTest, WaitKeyDeliversKeysInOrder) {
  terminal.type("a\x1b[A");
  terminal.type("\x1b");
  terminal.type("b");
  EXPECT_EQ(console.wait_key(), "a");
  EXPECT_EQ(console.wait_key(), keys::pc_key(keys::Scan::kUp));
  EXPECT_EQ(console.wait_key(), "\x1b");  // a lone ESC, settled by the decoder's timeout
  EXPECT_EQ(console.wait_key(), "b");
  EXPECT_THROW(console.wait_key(), FakeTerminal::OutOfInput);
}

TEST_F(ConsoleTest, UnmappableInputBeepsAndMappableInputIsTyped) {
  terminal.type("\xE2\x82\xAC");  // the euro sign: no such character in CP437
  terminal.type("\xC3\xA9\r");    // e acute: CP437 0x82
  EXPECT_EQ(console.input_text(""), "\x82");
  EXPECT_EQ(terminal.bells(), 1);
}

TEST(ConsoleTextTest, Helpers) {
  EXPECT_EQ(Console::spaces(0), "");
  EXPECT_EQ(Console::spaces(3), "   ");
  // Caught by hand rather than with EXPECT_THROW, so that the error code can be checked too.
  try {
    Console::spaces(-1);
    ADD_FAILURE() << "negative count accepted";
  } catch (const StepFailure& failure) {
    EXPECT_EQ(failure.code(), ErrorCode::kIllegalFunctionCall);
  }
  // '`' and '{' are the direct neighbours of 'a' and 'z', and the two high bytes show that only
  // ASCII letters change.
  EXPECT_EQ(Console::upper_case("azAZ09{`\x81\xE1"), "AZAZ09{`\x81\xE1");
  EXPECT_EQ(Console::text_length(""), 0);
  EXPECT_EQ(Console::text_length(std::string(255, 'x')), 255);
}

}  // namespace
}  // namespace kestravo
