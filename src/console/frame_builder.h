// The pure frame builder: the bytes that bring a terminal from what it shows
// (a TerminalView) to the screen model, as few as it can find. Both the
// terminal backend's frames and its full repaints are built here; nothing in
// it does I/O.
//
// It sends only the terminal's own strings (TerminalStrings, which the
// backend fills from the terminal's description): a motion, erase, clear or
// scroll that the terminal lacks is never tried. What it sends:
//   normal_colours         the normal colours, once, before the first cell or erase
//   cell glyphs            only the cells that differ from the view, in UTF-8
//                          (or the terminal's character set); cells between
//                          two changes are written again when that is
//                          cheaper than moving over them
//   CR, LF, BS             cursor motion where it is the cheapest (LF after CR,
//                          or alone where the terminal turns it into CR LF;
//                          BS where it is the terminal's move left)
//   cursor_to, to_column, right, left, up, down
//                          cursor motion otherwise (the shortest the terminal has)
//   erase_line             a row's tail going blank (erases_fill only)
//   clear                  a cleared screen on a terminal of exactly 25 rows
//                          (or 24)
//   scroll_region, cursor_to 24;1, scroll_line..., scroll_region_reset
//                          rows 1 to 24 scrolled up in the scroll region, when
//                          that is cheaper than drawing the moved rows
//   civis / cnorm and the cursor shapes (TerminalStrings)
// On a terminal of 24 rows the model's rows 1 to 24 are shown, and row 25,
// which no screen writes without placing the cursor there first, is not.
// While the model holds text or the cursor on row 25, the terminal shows
// rows 2 to 25 instead, as if the screen had scrolled by one row, and goes
// back to rows 1 to 24 once row 25 is free again (each switch draws the
// whole screen). A cursor on row 1 then shows on the first row.
// Autowrap is off while the program runs where the terminal can turn it off:
// on a terminal of 80 columns a glyph written in column 80 then leaves the
// cursor in column 80. Where it cannot, where the cursor went is not relied
// upon, and the last cell of a terminal that scrolls on writing it is left alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/screen.h"

namespace kestravo {

// What the terminal shows, as far as the program knows.
struct TerminalView {
  // A cell whose look is not known (never drawn since the terminal was
  // cleared in its own colours, or after a resize): it is always drawn.
  static constexpr std::uint16_t kUnknown = 0x100;

  TerminalView() { forget(); }
  // Nothing is known any more: the next frame draws every cell.
  void forget();

  std::array<std::array<std::uint16_t, Screen::kColumns>, Screen::kRows> cells;
  int cursor_row = 0;  // 0: not known
  int cursor_column = 0;
  std::optional<bool> cursor_visible;
  std::optional<CursorShape> cursor_shape;
  bool colours_set = false;  // the normal colours are the terminal's current attributes
  // The model's row on the terminal's first row: 1, or 2 while row 25 is in
  // use on a terminal of 24 rows. The cells above are those of the terminal.
  int top_row = 1;
};

// The terminal's own strings and what its erases do.
struct TerminalStrings {
  TerminalStrings();

  std::string cursor_invisible = "\x1b[?25l";
  std::string cursor_normal = "\x1b[?25h";
  std::string shape_underline;  // empty when the terminal cannot change the shape
  std::string shape_insert;
  // Erasing leaves blanks in the current colours (terminfo bce) and the
  // terminal is 80 columns wide, so that an erase blanks exactly cells of the
  // program's screen, in the normal colours. Otherwise blanks are written.
  bool erases_fill = false;
  // The terminal's rows that show the model: 25, or 24 on a terminal of 24 rows.
  int rows = Screen::kRows;
  // The terminal has exactly `rows` rows: clearing it clears just the
  // program's rows.
  bool exact_rows = false;
  // The terminal has exactly 80 columns: a glyph in column 80 leaves the
  // cursor there (autowrap is off). On a wider one it moves on, and where it
  // then stands is not relied upon.
  bool exact_columns = false;
  // The terminal's output processing turns LF into CR LF (OPOST and ONLCR):
  // a LF alone goes to column 1 of the next row.
  bool line_feed_returns = false;
  std::array<std::string, 256> glyphs;  // UTF-8 of every CP437 byte

  // The terminal's own strings; empty where it lacks one. The defaults are
  // the ANSI forms (CSI is ESC [), with the counts that are 1 left out.
  // cursor_to[row - 1][column - 1]: the cursor to (row, column) (cup); a
  // row's 80 in one vector, so that no allocation of the terminal's state is large.
  std::array<std::vector<std::string>, Screen::kRows> cursor_to;
  // to_column[column]: to that column of the cursor's row (hpa).
  std::array<std::string, Screen::kColumns + 1> to_column;
  // right[n], left[n]: n columns (cuf, cub, or cuf1 / cub1 n times);
  // up[n], down[n]: n rows (cuu, cud, or cuu1 / cud1 n times). [0] unused.
  std::array<std::string, Screen::kColumns + 1> right;
  std::array<std::string, Screen::kColumns + 1> left;
  std::array<std::string, Screen::kRows + 1> up;
  std::array<std::string, Screen::kRows + 1> down;
  bool backspace_left = true;                    // BS is the terminal's move left (cub1)
  std::string erase_line = "\x1b[K";             // el
  std::string clear = "\x1b[H\x1b[2J";           // clear: blanks, cursor home
  std::string normal_colours = "\x1b[0;37;40m";  // sgr0, setaf 7, setab 0
  // Rows 1 to 24 as the scroll region (csr), the whole terminal again, and
  // one line up at its bottom (ind). No scroll where scroll_region is empty.
  std::string scroll_region = "\x1b[1;24r";
  std::string scroll_region_reset = "\x1b[r";
  std::string scroll_line = "\n";
  // Writing the terminal's last cell scrolls it (autowrap on, no pending
  // wrap): that cell is never written.
  bool corner_scrolls = false;
};

// The bytes that make the terminal show `screen` (its cells, cursor position,
// visibility and shape), given that it shows `view` now; view is updated to
// the new state. An empty result: the terminal shows the screen already.
std::string build_frame(TerminalView& view, const Screen& screen, const TerminalStrings& strings);

}  // namespace kestravo
