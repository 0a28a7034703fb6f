/*
 * Runs the Screen model by itself, with no terminal: a test builds a fresh Screen, writes or moves
 * the cursor, then reads back cells, whole rows and the cursor. Column 81, the pending wrap, runs
 * through many of the cases, since line ends, the fit rule and scrolling all meet there. Tables of
 * cases run under SCOPED_TRACE, so that a failure names its entry. Rows and columns count from 1,
 * but substr on a row's text counts from 0.
 */
#include "console/screen.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error_code.h"

namespace kestravo {
namespace {

// Fills rows 1-25 with a letter each (row 1 'A', row 25 'Y') in column 1.
void mark_rows(Screen& screen) {
  // set_cell leaves the cursor alone, so a test still starts at row 1, column 1. After a scroll
  // the letter tells which row the text came from: 'X' is old row 24.
  for (int row = 1; row <= Screen::kRows; ++row) screen.set_cell(row, 1, 'A' + row - 1);
}

TEST(ScreenTest, EightyCharacterLineFromColumnOneLeavesNoEmptyRow) {
  Screen screen;
  // The 80th character leaves the cursor at column 81 on row 1, and the line end goes from there
  // straight to row 2. Wrapping first and then ending the line would leave row 2 empty.
  screen.print_line(std::string(80, 'x'));
  EXPECT_EQ(screen.cursor_row(), 2);
  EXPECT_EQ(screen.cursor_column(), 1);
  EXPECT_EQ(screen.row_text(1), std::string(80, 'x'));
  // The next line lands directly below.
  screen.print_line("next");
  EXPECT_EQ(screen.row_text(2).substr(0, 4), "next");
}

TEST(ScreenTest, WritingInColumnEightyLeavesAPendingWrap) {
  Screen screen;
  screen.place_cursor(5, 80);
  screen.put_char('a');
  EXPECT_EQ(screen.cursor_row(), 5);
  EXPECT_EQ(screen.cursor_column(), 81);
  // The wrap happens only now, before 'b' is written, so 'b' lands in row 6, column 1 and the
  // cursor stops at column 2.
  screen.put_char('b');
  EXPECT_EQ(screen.cell(5, 80), 'a');
  EXPECT_EQ(screen.cell(6, 1), 'b');
  EXPECT_EQ(screen.cursor_column(), 2);
}

TEST(ScreenTest, FitRule) {
  struct Case {
    const char* name;
    int start_column;  // 81: a pending wrap after writing column 80
    int length;
    int item_row;  // where the item's first character lands (the cursor starts on row 3)
    int item_column;
    int end_row;  // the cursor after print_text
    int end_column;
  };
  // An item fits when start + length - 1 is at most 80: 60 + 21 - 1 = 80 stays, 61 + 21 - 1 = 81
  // moves down. A 100-character item fits no row, so it starts in column 1 and wraps: 80
  // characters, then 20, with the cursor at column 21.
  const Case kCases[] = {
      {"21 at column 70 moves to the next row", 70, 21, 4, 1, 4, 22},
      {"21 at column 60 ends in column 80", 60, 21, 3, 60, 3, 81},
      {"one too long for the rest of the row", 61, 21, 4, 1, 4, 22},
      {"long item at column 1 wraps in place", 1, 100, 3, 1, 4, 21},
      {"long item elsewhere starts a row then wraps", 10, 100, 4, 1, 5, 21},
      {"pending wrap moves even a single character", 81, 1, 4, 1, 4, 2},
      {"empty item makes no line end", 81, 0, 3, 81, 3, 81},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    // place_cursor refuses column 81, so the pending wrap is made by writing column 80.
    if (c.start_column == 81) {
      screen.place_cursor(3, 80);
      screen.put_char('.');
    } else {
      screen.place_cursor(3, c.start_column);
    }
    screen.print_text(std::string(c.length, 'x'));
    // An empty item writes no cell, and its expected column 81 would index past the end of the
    // row.
    if (c.length > 0) {
      EXPECT_EQ(screen.cell(c.item_row, c.item_column), 'x');
      // A blank to the left shows that the item did not start earlier. Column 1 has no left
      // neighbour to read.
      if (c.item_column > 1) {
        EXPECT_EQ(screen.cell(c.item_row, c.item_column - 1), ' ');
      }
    }
    EXPECT_EQ(screen.cursor_row(), c.end_row);
    EXPECT_EQ(screen.cursor_column(), c.end_column);
  }
}

TEST(ScreenTest, PutCharsIgnoresTheFitRule) {
  Screen screen;
  screen.place_cursor(1, 75);
  // Columns 75 to 80 take "012345" and the other four characters wrap. Under the fit rule all ten
  // would have gone to row 2.
  screen.put_chars("0123456789");
  EXPECT_EQ(screen.row_text(1).substr(74), "012345");
  EXPECT_EQ(screen.row_text(2).substr(0, 5), "6789 ");
}

TEST(ScreenTest, LineEndOnTheLastTwoRowsScrollsRowsOneToTwentyFour) {
  // Both rows end the same way, so from row 25 the cursor moves up to row 24.
  for (int row : {24, 25}) {
    SCOPED_TRACE(row);
    Screen screen;
    mark_rows(screen);
    screen.place_cursor(row, 10);
    screen.line_end();
    EXPECT_EQ(screen.cursor_row(), 24);
    EXPECT_EQ(screen.cursor_column(), 1);
    EXPECT_EQ(screen.cell(1, 1), 'B');   // row 1 went off the top
    EXPECT_EQ(screen.cell(23, 1), 'X');  // row 24 moved up
    EXPECT_EQ(screen.row_text(24), std::string(80, ' '));
    EXPECT_EQ(screen.cell(25, 1), 'Y');  // row 25 never scrolls
  }
}

TEST(ScreenTest, LineEndAboveRowTwentyFourOnlyMovesDown) {
  Screen screen;
  mark_rows(screen);
  screen.place_cursor(23, 40);
  screen.line_end();
  EXPECT_EQ(screen.cursor_row(), 24);
  EXPECT_EQ(screen.cursor_column(), 1);
  // 'A' still in row 1 shows that nothing scrolled.
  EXPECT_EQ(screen.cell(1, 1), 'A');
}

TEST(ScreenTest, WrappingOnRowTwentyFiveScrollsAndContinuesOnRowTwentyFour) {
  Screen screen;
  mark_rows(screen);
  screen.place_cursor(25, 79);
  // 'x' and 'y' fill columns 79 and 80 of row 25. 'z' then sets off the wrap, which scrolls rows
  // 1-24 and puts it in row 24, while row 25 keeps its text.
  screen.put_chars("xyz");
  EXPECT_EQ(screen.row_text(25).substr(0, 1), "Y");
  EXPECT_EQ(screen.row_text(25).substr(78), "xy");
  EXPECT_EQ(screen.cell(24, 1), 'z');
  EXPECT_EQ(screen.cell(23, 1), 'X');
}

TEST(ScreenTest, PlaceCursorLimits) {
  struct Case {
    int row;
    int column;
    bool accepted;
  };
  // The two opposite corners are accepted; each limit is then missed by one, and negative values
  // follow. Column 81 is refused here although the cursor can stand there after a write.
  const Case kCases[] = {
      {1, 1, true},  {25, 80, true}, {0, 1, false},  {26, 1, false},
      {1, 0, false}, {1, 81, false}, {-1, 5, false}, {5, -3, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.row << "," << c.column);
    Screen screen;
    // No case uses this position, so a refused call that moved the cursor would show.
    screen.place_cursor(7, 9);
    if (c.accepted) {
      screen.place_cursor(c.row, c.column);
      EXPECT_EQ(screen.cursor_row(), c.row);
      EXPECT_EQ(screen.cursor_column(), c.column);
    } else {
      try {
        screen.place_cursor(c.row, c.column);
        // Reached only when the call returns without throwing. It records the failure and goes on
        // to the cursor checks.
        ADD_FAILURE() << "accepted";
      } catch (const StepFailure& failure) {
        EXPECT_EQ(failure.code(), ErrorCode::kIllegalFunctionCall);
      }
      EXPECT_EQ(screen.cursor_row(), 7);
      EXPECT_EQ(screen.cursor_column(), 9);
    }
  }
}

TEST(ScreenTest, PrintIntegerLine) {
  struct Case {
    std::int16_t value;
    const char* item;
  };
  // The minus sign takes the place of the leading blank. -32768 has no positive counterpart in 16
  // bits, so it catches a conversion that negates the value there.
  const Case kCases[] = {
      {0, " 0 "}, {60, " 60 "}, {-7, "-7 "}, {-32768, "-32768 "}, {32767, " 32767 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.item);
    Screen screen;
    screen.place_cursor(2, 5);
    screen.print_integer_line(c.value);
    const std::string item = c.item;
    EXPECT_EQ(screen.row_text(2).substr(4, item.size() + 1), item + " ");
    EXPECT_EQ(screen.cursor_row(), 3);
    EXPECT_EQ(screen.cursor_column(), 1);
  }
}

TEST(ScreenTest, PrintIntegerLineCountsItsTrailingBlankForTheFitRule) {
  Screen screen;
  screen.place_cursor(2, 78);  // " 60 " needs columns 78-81
  // Without the trailing blank, " 60" would fit columns 78-80. Counted in full, the item moves to
  // row 3 and the line end leaves the cursor on row 4.
  screen.print_integer_line(60);
  EXPECT_EQ(screen.row_text(3).substr(0, 4), " 60 ");
  EXPECT_EQ(screen.cursor_row(), 4);
}

TEST(ScreenTest, ClearBlanksEveryRowAndHomesTheCursor) {
  Screen screen;
  mark_rows(screen);
  screen.place_cursor(20, 30);
  screen.clear();
  // 25 blank rows trim to nothing, leaving the 24 separators between them. mark_rows also wrote in
  // row 25, so this covers the row that scrolling spares.
  EXPECT_EQ(screen.snapshot(), std::string(24, '\n'));
  EXPECT_EQ(screen.cursor_row(), 1);
  EXPECT_EQ(screen.cursor_column(), 1);
  // An empty screen answers 1, not 0.
  EXPECT_EQ(screen.last_used_row(), 1);
}

TEST(ScreenTest, SnapshotAndLastUsedRow) {
  Screen screen;
  screen.print_line("one  ");
  screen.place_cursor(4, 3);
  screen.print_text("two");
  // The blanks after "one" are trimmed, while those that place "two" in column 3 stay.
  EXPECT_EQ(screen.snapshot().substr(0, 12), "one\n\n\n  two\n");
  EXPECT_EQ(screen.last_used_row(), 4);
  screen.place_cursor(2, 1);
  EXPECT_EQ(screen.last_used_row(), 4);  // the lowest row, not the latest
  // A blank row with the cursor at its start is not used; past column 1 it is.
  screen.place_cursor(24, 1);
  EXPECT_EQ(screen.last_used_row(), 4);
  screen.place_cursor(24, 2);
  EXPECT_EQ(screen.last_used_row(), 24);
  // Text that scrolled up counts where it stands now.
  screen.place_cursor(24, 1);
  // Each line end on row 24 scrolls by one: "two" goes from row 4 to row 2 and "one" leaves the
  // top.
  screen.print_line("");
  screen.print_line("");
  EXPECT_EQ(screen.last_used_row(), 2);
}

}  // namespace
}  // namespace kestravo
