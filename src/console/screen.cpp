#include "console/screen.h"

#include <algorithm>

#include "base/error_code.h"

namespace kestravo {

namespace {
constexpr unsigned char kBlank = ' ';
}

Screen::Screen() {
  clear();
}

void Screen::clear() {
  for (auto& row : cells_) row.fill(kBlank);
  row_ = 1;
  column_ = 1;
}

void Screen::place_cursor(int row, int column) {
  if (row < 1 || row > kRows || column < 1 || column > kColumns) {
    raise(ErrorCode::kIllegalFunctionCall);
  }
  set_cursor(row, column);
}

void Screen::set_cursor(int row, int column) {
  row_ = row;
  column_ = column;
}

int Screen::last_used_row() const {
  // The cursor's row counts where the cursor stands behind something (typed
  // blanks, say); a cursor at the start of a blank row uses nothing.
  int last = column_ > 1 ? row_ : 1;
  for (int row = kRows; row > last; --row) {
    const auto& cells = cells_[row - 1];
    if (std::any_of(cells.begin(), cells.end(), [](unsigned char c) { return c != kBlank; })) {
      return row;
    }
  }
  return last;
}

void Screen::line_end() {
  if (row_ < kScrollRows) {
    set_cursor(row_ + 1, 1);
    return;
  }
  // From row 24, and from row 25 (reached only by placing the cursor there),
  // the scrolling area moves up and row 25 stays as it is.
  scroll_up();
  set_cursor(kScrollRows, 1);
}

void Screen::scroll_up() {
  std::copy(cells_.begin() + 1, cells_.begin() + kScrollRows, cells_.begin());
  cells_[kScrollRows - 1].fill(kBlank);
}

void Screen::set_cell(int row, int column, unsigned char c) {
  cells_[row - 1][column - 1] = c;
}

void Screen::set_row(int row, std::span<const unsigned char, kColumns> cells) {
  std::copy(cells.begin(), cells.end(), cells_[row - 1].begin());
}

void Screen::put_char(unsigned char c) {
  if (column_ > kColumns) line_end();
  set_cell(row_, column_, c);
  ++column_;
}

void Screen::put_chars(std::string_view text) {
  for (char c : text) put_char(static_cast<unsigned char>(c));
}

void Screen::print_text(std::string_view text) {
  // An item that would run past column 80 starts on a new row, unless it
  // already starts in column 1 (then it wraps by the character rule).
  const int room = kColumns + 1 - column_;
  if (!text.empty() && column_ != 1 && static_cast<int>(text.size()) > room) line_end();
  put_chars(text);
}

void Screen::print_line(std::string_view text) {
  print_text(text);
  line_end();
}

void Screen::print_integer_line(std::int16_t value) {
  const int v = value;  // -32768 has no positive 16-bit counterpart
  std::string item = v < 0 ? "-" : " ";
  item += std::to_string(v < 0 ? -v : v);
  item += ' ';
  print_line(item);
}

std::string Screen::row_text(int row) const {
  const auto& cells = cells_[row - 1];
  return std::string(cells.begin(), cells.end());
}

std::string Screen::snapshot() const {
  std::string out;
  for (int row = 1; row <= kRows; ++row) {
    std::string text = row_text(row);
    text.erase(text.find_last_not_of(static_cast<char>(kBlank)) + 1);
    if (row > 1) out += '\n';
    out += text;
  }
  return out;
}

}  // namespace kestravo
