#include "console/frame_builder.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/cp437.h"

namespace kestravo {
namespace {

constexpr std::uint16_t kBlank = ' ';
constexpr int kLastColumn = Screen::kColumns;

std::string csi(std::string_view body) {
  return "\x1b[" + std::string(body);
}

// CSI n letter, with the count left out where it is 1 (the default).
std::string csi_count(int n, char letter) {
  return n == 1 ? csi(std::string(1, letter)) : csi(std::to_string(n) + letter);
}

std::string cursor_position(int row, int column) {
  if (column == 1) return row == 1 ? csi("H") : csi(std::to_string(row) + "H");
  return csi(std::to_string(row) + ";" + std::to_string(column) + "H");
}

// A candidate left empty is a capability the terminal lacks.
void keep_shorter(std::string& best, std::string candidate) {
  if (!candidate.empty() && candidate.size() < best.size()) best = std::move(candidate);
}

// Draws into one view: the cursor moves and cell writes of a frame.
class Painter {
 public:
  Painter(TerminalView& view, const TerminalStrings& strings, std::string bytes)
      : view_(view), strings_(strings), out_(std::move(bytes)) {}

  std::string take() { return std::move(out_); }

  void draw(const Screen& screen) {
    for (int row = 1; row <= strings_.rows; ++row) draw_row(screen, row);
    place_cursor(screen);
  }

 private:
  std::uint16_t& cell(int row, int column) { return view_.cells[row - 1][column - 1]; }

  // From column `from` to `to` on the cursor's row (both known).
  std::string horizontal(int row, int from, int to) const {
    if (from == to) return {};
    std::string best = strings_.cursor_to[row - 1][to - 1];
    keep_shorter(best, strings_.to_column[to]);
    if (to < from) {
      const int distance = from - to;
      keep_shorter(best, strings_.left[distance]);
      if (distance <= 4 && strings_.backspace_left) {
        keep_shorter(best, std::string(static_cast<std::size_t>(distance), '\b'));
      }
      return best;
    }
    keep_shorter(best, strings_.right[to - from]);
    // Writing the cells in between again moves the cursor too.
    std::string cells;
    for (int column = from; column < to; ++column) {
      const std::uint16_t shown = view_.cells[row - 1][column - 1];
      if (shown == TerminalView::kUnknown) return best;
      cells += strings_.glyphs[shown];
      if (cells.size() >= best.size()) return best;
    }
    return cells;
  }

  // The cheapest bytes that move the cursor to (row, column).
  std::string motion(int row, int column) const {
    const int from_row = view_.cursor_row;
    const int from_column = view_.cursor_column;
    if (from_row == row && from_column == column) return {};
    std::string best = strings_.cursor_to[row - 1][column - 1];
    if (from_row == 0) return best;
    if (row == from_row) {
      keep_shorter(best, horizontal(row, from_column, column));
      std::string from_start(1, '\r');
      from_start += horizontal(row, 1, column);
      keep_shorter(best, std::move(from_start));
    } else if (row > from_row) {
      const int down = row - from_row;
      // LF after CR, or alone where the terminal turns it into CR LF:
      // column 1 of the next row. The rows below the terminal's last are
      // never reached, so it never scrolls.
      if (down <= 8) {
        std::string lines = strings_.line_feed_returns ? std::string() : std::string(1, '\r');
        lines.append(static_cast<std::size_t>(down), '\n');
        lines += horizontal(row, 1, column);
        keep_shorter(best, std::move(lines));
      }
      if (!strings_.down[down].empty()) {
        keep_shorter(best, strings_.down[down] + horizontal(row, from_column, column));
      }
    } else if (!strings_.up[from_row - row].empty()) {
      keep_shorter(best, strings_.up[from_row - row] + horizontal(row, from_column, column));
    }
    return best;
  }

  void move_to(int row, int column) {
    out_ += motion(row, column);
    view_.cursor_row = row;
    view_.cursor_column = column;
  }

  void put(int row, int column, unsigned char c) {
    // Written, the terminal's last cell would scroll the terminal.
    if (strings_.corner_scrolls && row == strings_.rows && column == kLastColumn) return;
    move_to(row, column);
    out_ += strings_.glyphs[c];
    cell(row, column) = c;
    if (column < kLastColumn) {
      view_.cursor_column = column + 1;
    } else if (!strings_.exact_columns) {
      view_.cursor_row = 0;  // not relied upon: the next move is absolute
      view_.cursor_column = 0;
    }
    // Else autowrap is off: a glyph in the terminal's last column leaves the
    // cursor there.
  }

  void put_changed(std::span<const unsigned char, kLastColumn> cells, int row, int from_column) {
    const auto& shown = view_.cells[row - 1];
    for (int column = from_column; column <= kLastColumn; ++column) {
      const unsigned char c = cells[column - 1];
      if (shown[column - 1] != c) put(row, column, c);
    }
  }

  void draw_row(const Screen& screen, int row) {
    const auto cells = screen.row(row);
    const auto& shown = view_.cells[row - 1];
    // The first column of the row's blank tail, looked for at the first
    // change (most rows have none).
    int tail = 0;
    for (int column = 1; column <= kLastColumn; ++column) {
      const unsigned char c = cells[column - 1];
      if (shown[column - 1] == c) continue;
      if (tail == 0) {
        tail = kLastColumn + 1;
        while (tail > 1 && cells[tail - 2] == kBlank) --tail;
      }
      if (strings_.erases_fill && column >= tail) {
        // Everything left to change is a blank of the tail: erase to the end
        // of the line, unless writing the blanks is cheaper. The blanks are
        // written in trial and taken back when the erase wins; the move to
        // the erase is worked out before they move the cursor.
        const std::string erase = motion(row, column) + strings_.erase_line;
        const std::size_t written_from = out_.size();
        put_changed(cells, row, column);
        if (erase.size() <= out_.size() - written_from) {
          out_.resize(written_from);
          out_ += erase;
          view_.cursor_row = row;
          view_.cursor_column = column;
          for (int blank = column; blank <= kLastColumn; ++blank) cell(row, blank) = kBlank;
        }
        return;
      }
      put(row, column, c);
    }
  }

  void place_cursor(const Screen& screen) {
    // Column 81 (a pending wrap) shows in column 80.
    move_to(screen.cursor_row(), std::min(screen.cursor_column(), kLastColumn));
    const bool visible = screen.cursor_visible();
    const CursorShape shape = screen.cursor_shape();
    if (view_.cursor_visible == visible && (!visible || view_.cursor_shape == shape)) return;
    if (visible) {
      // cnorm first: on some terminals (the Linux console) it also resets the shape.
      out_ += strings_.cursor_normal;
      out_ += shape == CursorShape::kHalfBlock ? strings_.shape_insert : strings_.shape_underline;
    } else {
      out_ += strings_.cursor_invisible;
    }
    view_.cursor_visible = visible;
    view_.cursor_shape = shape;
  }

  TerminalView& view_;
  const TerminalStrings& strings_;
  std::string out_;
};

bool row_is(const TerminalView& view, int view_row, const Screen& screen, int screen_row) {
  const auto& shown = view.cells[view_row - 1];
  const auto cells = screen.row(screen_row);
  return std::equal(shown.begin(), shown.end(), cells.begin());
}

bool row_is_blank(const Screen& screen, int row) {
  const auto cells = screen.row(row);
  return std::all_of(cells.begin(), cells.end(), [](unsigned char c) { return c == kBlank; });
}

// The cells of rows 1 to `rows` that are not blank.
std::size_t non_blank_cells(const Screen& screen, int rows) {
  std::size_t non_blank = 0;
  for (int row = 1; row <= rows; ++row) {
    const auto cells = screen.row(row);
    non_blank += static_cast<std::size_t>(
        std::count_if(cells.begin(), cells.end(), [](unsigned char c) { return c != kBlank; }));
  }
  return non_blank;
}

// How far rows 1 to 24 moved up from the view to the screen: the shift that
// brings the most non-blank rows into place, 0 when none does.
int scroll_distance(const TerminalView& view, const Screen& screen) {
  // Which rows hold text, worked out once for all the shifts.
  std::array<bool, Screen::kScrollRows> blank{};
  for (int row = 1; row <= Screen::kScrollRows; ++row) {
    blank[static_cast<std::size_t>(row - 1)] = row_is_blank(screen, row);
  }
  int best = 0;
  int best_rows = 0;
  for (int distance = 1; distance < Screen::kScrollRows; ++distance) {
    int rows = 0;
    for (int row = 1; row + distance <= Screen::kScrollRows; ++row) {
      if (!blank[static_cast<std::size_t>(row - 1)] && row_is(view, row + distance, screen, row)) {
        ++rows;
      }
    }
    if (rows > best_rows) {
      best = distance;
      best_rows = rows;
    }
  }
  return best;
}

// The model's row that the terminal's first row shows (TerminalView::top_row).
int top_row_for(const Screen& screen, const TerminalStrings& strings) {
  if (strings.rows == Screen::kRows) return 1;
  return row_is_blank(screen, Screen::kRows) && screen.cursor_row() < Screen::kRows ? 1 : 2;
}

// The model as the terminal shows it from `top`: rows top to top+23 on rows 1
// to 24.
Screen shown_from(const Screen& screen, int top) {
  Screen shown;
  for (int row = 1; row + top - 1 <= Screen::kRows; ++row) {
    shown.set_row(row, screen.row(row + top - 1));
  }
  // A cursor above the rows shown (on row 1 while row 25 holds text) stands
  // on the first row.
  shown.set_cursor(std::max(1, screen.cursor_row() - (top - 1)), screen.cursor_column());
  shown.show_cursor(screen.cursor_visible());
  shown.set_cursor_shape(screen.cursor_shape());
  return shown;
}

struct Candidate {
  TerminalView view;
  std::string bytes;
};

// Draws the screen on from the candidate's view, after its bytes.
void finish(Candidate& candidate, const Screen& screen, const TerminalStrings& strings) {
  Painter painter(candidate.view, strings, std::move(candidate.bytes));
  painter.draw(screen);
  candidate.bytes = painter.take();
}

std::string build_frame_from(TerminalView& view, const Screen& screen,
                             const TerminalStrings& strings, int top);

}  // namespace

void TerminalView::forget() {
  for (auto& row : cells) row.fill(kUnknown);
  cursor_row = 0;
  cursor_column = 0;
  cursor_visible.reset();
  cursor_shape.reset();
  colours_set = false;
}

TerminalStrings::TerminalStrings() {
  for (int c = 0; c < 256; ++c) glyphs[c] = cp437_utf8(static_cast<unsigned char>(c));
  for (int row = 1; row <= Screen::kRows; ++row) {
    cursor_to[row - 1].resize(kLastColumn);
    for (int column = 1; column <= kLastColumn; ++column) {
      cursor_to[row - 1][column - 1] = cursor_position(row, column);
    }
    up[row] = csi_count(row, 'A');
    down[row] = csi_count(row, 'B');
  }
  for (int column = 1; column <= kLastColumn; ++column) {
    to_column[column] = csi_count(column, 'G');
    right[column] = csi_count(column, 'C');
    left[column] = csi_count(column, 'D');
  }
}

std::string build_frame(TerminalView& view, const Screen& model, const TerminalStrings& strings) {
  const int top = top_row_for(model, strings);
  if (top != 1) return build_frame_from(view, shown_from(model, top), strings, top);
  return build_frame_from(view, model, strings, top);
}

namespace {

std::string build_frame_from(TerminalView& view, const Screen& screen,
                             const TerminalStrings& strings, int top) {
  TerminalView base = view;
  if (base.top_row != top) {
    // The rows moved: what the terminal shows is known no more.
    base.forget();
    base.top_row = top;
  }
  std::string colours;
  if (!base.colours_set) {
    colours = strings.normal_colours;
    base.colours_set = true;
  }
  // The plain difference, a clear and a scroll first: the shortest wins. A
  // clear costs at least its own bytes and one a non-blank cell, a scroll
  // its region's: where the plain difference is no dearer, they are not tried.
  Candidate best{base, colours};
  finish(best, screen, strings);
  // Clearing blanks exactly the program's rows only on a terminal of exactly
  // that many rows.
  if (strings.erases_fill && strings.exact_rows && !strings.clear.empty() &&
      best.bytes.size() >
          colours.size() + strings.clear.size() + non_blank_cells(screen, strings.rows)) {
    Candidate candidate{base, colours + strings.clear};
    for (auto& row : candidate.view.cells) row.fill(kBlank);
    candidate.view.cursor_row = 1;
    candidate.view.cursor_column = 1;
    finish(candidate, screen, strings);
    if (candidate.bytes.size() < best.bytes.size()) best = std::move(candidate);
  }
  // Rows 1 to 24 of the model are the terminal's rows 1 to 24 only from the
  // top.
  const std::string& bottom_start = strings.cursor_to[Screen::kScrollRows - 1][0];
  const std::size_t least_scroll = strings.scroll_region.size() + bottom_start.size() +
                                   strings.scroll_line.size() + strings.scroll_region_reset.size();
  const int distance = top == 1 && !strings.scroll_region.empty() &&
                               best.bytes.size() > colours.size() + least_scroll
                           ? scroll_distance(base, screen)
                           : 0;
  if (distance > 0) {
    Candidate candidate{base, colours + strings.scroll_region + bottom_start};
    TerminalView& scrolled = candidate.view;
    const std::uint16_t fill = strings.erases_fill ? kBlank : TerminalView::kUnknown;
    for (int row = 1; row <= Screen::kScrollRows; ++row) {
      const int from = row + distance;
      if (from <= Screen::kScrollRows) {
        scrolled.cells[row - 1] = base.cells[from - 1];
      } else {
        scrolled.cells[row - 1].fill(fill);
      }
    }
    // Setting and resetting the scroll region both put the cursor home.
    scrolled.cursor_row = 1;
    scrolled.cursor_column = 1;
    for (int line = 0; line < distance; ++line) candidate.bytes += strings.scroll_line;
    candidate.bytes += strings.scroll_region_reset;
    finish(candidate, screen, strings);
    if (candidate.bytes.size() < best.bytes.size()) best = std::move(candidate);
  }
  if (best.bytes == colours) return {};  // nothing to show: not even the colours
  view = best.view;
  return std::move(best.bytes);
}

}  // namespace

}  // namespace kestravo
