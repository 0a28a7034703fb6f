// The 80x25 text screen as a plain model: cells of 8-bit characters (shown as
// code page 437 glyphs), the cursor with its pending-wrap column 81, and the
// rules for line ends, wrapping, scrolling and fitting items on a row. It is
// the single source of truth; a terminal backend only draws it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestravo {

enum class CursorShape : std::uint8_t { kUnderline, kHalfBlock };

class Screen {
 public:
  static constexpr int kRows = 25;
  static constexpr int kColumns = 80;
  static constexpr int kScrollRows = 24;  // rows 1 to 24 scroll; row 25 never does

  Screen();

  // Blanks all 25 rows and puts the cursor at row 1, column 1.
  void clear();
  // Rows 1-25, columns 1-80; anything else raises ErrorCode 5 and moves nothing.
  void place_cursor(int row, int column);
  // Column 1 of the next row; on row 24 or 25 rows 1-24 scroll up instead and
  // the cursor goes to row 24, column 1.
  void line_end();
  // Moves rows 1-24 up by one and blanks row 24; row 25 and the cursor stay.
  void scroll_up();
  // Writes one character at the cursor (a line end first when the cursor is at
  // column 81) and moves right.
  void put_char(unsigned char c);
  // Writes the characters one by one by the character rule, without the fit rule.
  void put_chars(std::string_view text);
  // One item under the fit rule; print_line adds a line end.
  void print_text(std::string_view text);
  void print_line(std::string_view text);
  // " 60 " / "-7 " under the fit rule, then a line end.
  void print_integer_line(std::int16_t value);

  unsigned char cell(int row, int column) const { return cells_[row - 1][column - 1]; }
  // Row r (1-25), its 80 cells: for readers of whole rows (the frame builder).
  std::span<const unsigned char, kColumns> row(int row) const { return cells_[row - 1]; }
  // Writes a cell without moving the cursor (the console's redrawing of a typed line).
  void set_cell(int row, int column, unsigned char c);
  // Writes a whole row without moving the cursor.
  void set_row(int row, std::span<const unsigned char, kColumns> cells);
  int cursor_row() const { return row_; }
  int cursor_column() const { return column_; }  // 81 while a wrap is pending
  bool cursor_visible() const { return cursor_visible_; }
  CursorShape cursor_shape() const { return cursor_shape_; }
  // Moves the cursor without checks (column 81 allowed): for the console's
  // own redrawing of a typed line.
  void set_cursor(int row, int column);
  void show_cursor(bool visible) { cursor_visible_ = visible; }
  void set_cursor_shape(CursorShape shape) { cursor_shape_ = shape; }
  // The lowest row that holds text, or the cursor past column 1, so that the
  // terminal can leave its cursor below the program's rows: a blank row with
  // the cursor at its start (where a screen's last line end leaves it) is
  // not used.
  int last_used_row() const;

  // The same cells, cursor, cursor visibility and shape.
  bool operator==(const Screen&) const = default;

  // Row r (1-25) as 80 raw bytes.
  std::string row_text(int row) const;
  // All 25 rows, each with its trailing blanks removed, joined by '\n'.
  std::string snapshot() const;

 private:
  std::array<std::array<unsigned char, kColumns>, kRows> cells_;
  int row_ = 1;
  int column_ = 1;
  bool cursor_visible_ = false;
  CursorShape cursor_shape_ = CursorShape::kUnderline;
};

}  // namespace kestravo
