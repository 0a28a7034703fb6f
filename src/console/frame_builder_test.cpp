/*
 * Pins the exact bytes build_frame sends to turn what a terminal shows into a new screen. Each
 * table case gives the new screen and, where known, the old one as a Look, which screen_of turns
 * into a Screen, plus the terminal's abilities as TerminalStrings. One build brings the view to
 * the old screen, the next yields the bytes under test, and a repeat must yield none. The view
 * carries the state between builds, so their order matters.
 */
#include "console/frame_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestravo {
namespace {

struct Look {
  // Leading spaces place text further right: 39 spaces and "z" put the z in column 40. A later
  // entry for the same row overwrites the cells its text covers.
  std::vector<std::pair<int, std::string>> rows;  // row, text from column 1
  int cursor_row = 1;
  int cursor_column = 1;
  bool visible = false;
  CursorShape shape = CursorShape::kUnderline;
};

// The cursor comes from the Look and does not follow the text, so a case that wants it right
// behind "? " has to say column 3 itself.
Screen screen_of(const Look& look) {
  Screen screen;
  for (const auto& [row, text] : look.rows) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      screen.set_cell(row, static_cast<int>(i) + 1, static_cast<unsigned char>(text[i]));
    }
  }
  screen.set_cursor(look.cursor_row, look.cursor_column);
  screen.show_cursor(look.visible);
  screen.set_cursor_shape(look.shape);
  return screen;
}

// An xterm in a terminal of exactly 80x25 that turns LF into CR LF.
TerminalStrings xterm() {
  TerminalStrings strings;
  strings.shape_underline = "\x1b[4 q";
  strings.shape_insert = "\x1b[2 q";
  strings.erases_fill = true;
  strings.exact_rows = true;
  strings.exact_columns = true;
  // LF alone then reaches column 1 of the next row, so a single \n is expected to lead from behind
  // "Hi" in row 1 to row 2, column 1.
  strings.line_feed_returns = true;
  return strings;
}

// The same terminal where erasing does not leave the normal colours.
TerminalStrings without_erase() {
  TerminalStrings strings = xterm();
  strings.erases_fill = false;
  return strings;
}

// The same terminal with 24 rows.
TerminalStrings xterm_24_rows() {
  TerminalStrings strings = xterm();
  // exact_rows stays true from xterm(), so a full redraw on 24 rows may still use the whole-screen
  // clear.
  strings.rows = 24;
  return strings;
}

std::vector<std::pair<int, std::string>> numbered_lines(int from, int to) {
  std::vector<std::pair<int, std::string>> rows;
  for (int n = from; n <= to; ++n) rows.emplace_back(n - from + 1, "line " + std::to_string(n));
  return rows;
}

TEST(FrameBuilder, BytesFromWhatTheTerminalShowsToTheNewScreen) {
  struct Case {
    const char* name;
    std::optional<Look> previous;  // nullopt: the terminal's look is unknown
    Look next;
    TerminalStrings strings;
    std::string bytes;
  };
  const Look prompt{{{1, "? "}}, 1, 3, true};
  const Case kCases[] = {
      {"a character typed at the end of the prompt",
       prompt,
       {{{1, "? a"}}, 1, 4, true},
       xterm(),
       "a"},
      {"Backspace: back, a blank, back", Look{{{1, "? a"}}, 1, 4, true}, prompt, xterm(), "\b \b"},
      {"nothing changed", prompt, prompt, xterm(), ""},
      // Up one row, the two kept cells written again to get there (cheaper
      // than moving over them), erase to the end of the line, LF back.
      {"a row's tail goes blank", Look{{{3, "abcdefgh"}}, 4, 1}, Look{{{3, "ab"}}, 4, 1}, xterm(),
       "\x1b[Aab\x1b[K\n"},
      {"a row's tail goes blank where erasing leaves other colours: blanks written",
       Look{{{3, "abcd"}}, 4, 1}, Look{{{3, "ab"}}, 4, 1}, without_erase(), "\x1b[Aab  \n"},
      {"a cleared screen: one clear, then the new cells", Look{numbered_lines(1, 12), 13, 1},
       Look{{{1, "Hi"}}, 2, 1}, xterm(), "\x1b[H\x1b[2JHi\n"},
      {"a cleared screen on a terminal taller than 25 rows: each row's tail erased (a clear "
       "would erase the rows below the program's too)",
       Look{numbered_lines(1, 3), 4, 1}, Look{{{1, "Hi"}}, 2, 1},
       [] {
         // Rows 1 to 3 held text, so three erases are expected; the last leaves the cursor in row
         // 3, column 1, and one move up brings it to row 2.
         TerminalStrings strings = xterm();
         strings.exact_rows = false;
         return strings;
       }(),
       "\x1b[HHi\x1b[K\n\x1b[K\n\x1b[K\x1b[A"},
      {"a terminal without a column move or counted moves: its cursor address",
       Look{{{1, "abcdefgh"}}, 1, 1}, Look{{{1, "abcdefgX"}}, 1, 1},
       [] {
         TerminalStrings strings = without_erase();
         // Every place gets the same 4-byte address. It beats the other ways from column 1 to 8:
         // seven 2-byte steps right, or writing the seven kept letters again.
         for (auto& row : strings.cursor_to) {
           for (auto& place : row) place = "\x1bY..";
         }
         for (int n = 1; n <= 80; ++n) {
           strings.to_column[n].clear();
           // The literal is split because C is a hex digit and would otherwise be read as part of
           // the \x escape; the same goes for D below.
           strings.right[n] = n == 1 ? "\x1b"
                                       "C"
                                     : "";
           strings.left[n] = n == 1 ? "\x1b"
                                      "D"
                                    : "";
         }
         strings.backspace_left = false;
         return strings;
       }(),
       "\x1bY..X\r"},
      {"rows 1 to 24 scroll up by one in the scroll region", Look{numbered_lines(1, 24), 24, 1},
       [] {
         Look look{numbered_lines(2, 24), 24, 4};
         // Only this row differs once the rest has scrolled. Setting or resetting the scroll
         // region homes the cursor, so row 24 is addressed twice: before the LF that scrolls and
         // before the text.
         look.rows.emplace_back(24, "new");
         return look;
       }(),
       xterm(), "\x1b[1;24r\x1b[24H\n\x1b[r\x1b[24Hnew"},
      {"the first frame: the normal colours once, a clear, the cells, the cursor hidden",
       std::nullopt, Look{{{1, "A"}, {2, "B"}}, 3, 1}, xterm(),
       "\x1b[0;37;40m\x1b[H\x1b[2JA\nB\n\x1b[?25l"},
      {"the cursor shown in insert mode", Look{{{1, "? "}}, 1, 3},
       Look{{{1, "? "}}, 1, 3, true, CursorShape::kHalfBlock}, xterm(), "\x1b[?25h\x1b[2 q"},
      {"the last column: the cursor stays in it (no autowrap)", Look{{}, 1, 80},
       Look{{{1, std::string(79, ' ') + "x"}}, 2, 1}, xterm(), "x\n"},
      {"column 80 of a wider terminal: where the cursor went is not relied upon", Look{{}, 1, 80},
       Look{{{1, std::string(79, ' ') + "x"}}, 2, 1},
       [] {
         TerminalStrings strings = without_erase();
         strings.exact_columns = false;
         return strings;
       }(),
       "x\x1b[2H"},
      // 24 rows: the model's rows 1 to 24, scrolled as on 25 rows.
      {"24 rows: rows 1 to 24 scroll up by one in the scroll region",
       Look{numbered_lines(1, 24), 24, 1},
       [] {
         Look look{numbered_lines(2, 24), 24, 4};
         look.rows.emplace_back(24, "new");
         return look;
       }(),
       xterm_24_rows(), "\x1b[1;24r\x1b[24H\n\x1b[r\x1b[24Hnew"},
      // Text on row 25: rows 2 to 25 on the terminal's 24, drawn in full.
      {"24 rows: text on row 25 shows rows 2 to 25", Look{{{1, "top"}, {24, "a"}}, 24, 1},
       Look{{{1, "top"}, {24, "a"}, {25, "bottom"}}, 24, 1}, xterm_24_rows(),
       "\x1b[0;37;40m\x1b[H\x1b[2J\x1b[23Ha\nbottom\x1b[23H\x1b[?25l"},
      {"24 rows: row 25 free again shows rows 1 to 24",
       Look{{{1, "top"}, {24, "a"}, {25, "bottom"}}, 24, 1}, Look{{{1, "top"}, {24, "a"}}, 24, 1},
       xterm_24_rows(), "\x1b[0;37;40m\x1b[H\x1b[2Jtop\x1b[24Ha\b\x1b[?25l"},
      {"a cell in another row: the shortest cursor motion", Look{{}, 5, 10},
       Look{{{20, std::string(39, ' ') + "z"}}, 5, 10}, xterm(), "\x1b[20;40Hz\x1b[5;10H"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TerminalView view;
    // The bytes of this build are dropped; it only makes the view hold the old screen. Without a
    // previous look the view stays fresh, and the next build has to set colours and clear.
    if (c.previous) build_frame(view, screen_of(*c.previous), c.strings);
    const Screen next = screen_of(c.next);
    // This build also updates the view, which the repeat below depends on.
    EXPECT_EQ(build_frame(view, next, c.strings), c.bytes);
    // The view now holds the new screen: a second frame sends nothing.
    EXPECT_EQ(build_frame(view, next, c.strings), "");
  }
}

// A view forgotten (after a resize) draws everything again, colours first.
TEST(FrameBuilder, AForgottenViewIsDrawnInFull) {
  const TerminalStrings strings = xterm();
  TerminalView view;
  const Screen screen = screen_of({{{1, "A"}}, 2, 1});
  const std::string first = build_frame(view, screen, strings);
  // Without this the second build would send nothing, as the screen is unchanged.
  view.forget();
  EXPECT_EQ(build_frame(view, screen, strings), first);
}

}  // namespace
}  // namespace kestravo
