// Fuzz target for the frame builder, with libvterm as the terminal: any
// sequence of screens, each sent as a frame to the emulator, must leave the
// emulator showing the screen model cell for cell, with the cursor where the
// model has it and shown or hidden as the model says.
//
// Input layout:
//   byte 0        the terminal: bits 0-1 its rows (24, 25, 27 or 25), bit 2
//                 erases fill (bce), bit 3 its output turns LF into CR LF
//   then records  one op byte, and for some ops one or two more bytes:
//                 0 put the next byte as a character at the cursor
//                 1 a line end         2 place the cursor (row, column bytes)
//                 3 clear              4 cursor shown / hidden
//                 5 cursor shape       6 scroll rows 1-24 up
//                 7 the next byte's low 5 bits as that many characters
//                   (the byte after each)
//                 any other            send a frame and compare
//   and a frame at the end.
//
// After each frame only the cells that can differ from what was last compared
// are compared: on each row the columns the emulator reports damaged while
// drawing the frame, and those whose model cell changed since the last
// compare (every cell when the rows shown move). Every other cell showed its
// expected glyph at the last compare and has changed on neither side, so this
// finds what a compare of every cell would; the frame at the end compares
// every cell.
// A frame of a screen unchanged since the last frame is the second build of
// that screen, which must send nothing; one more is not built when that
// second build left the view as it was (the builder is pure, so it would be
// that second build again). The frame at the end is followed by its second
// build too.
//
// The terminal is set up as the backend sets it up (autowrap off), and an
// output that turns LF into CR LF is played by sending CR LF for each LF.
// On 24 rows the terminal shows the model's rows 1 to 24, or 2 to 25 while
// row 25 holds text or the cursor (frame_builder.h).
#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/cp437.h"
#include "console/frame_builder.h"
#include "console/screen.h"

namespace {

using kestravo::Screen;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr int kMostTerminalRows = 27;

struct Emulator {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  bool cursor_visible = true;
  // The columns (index column - 1, from `start` to before `end`) of each
  // terminal row (index row - 1) whose cells changed since the last compare.
  struct Span {
    int start = Screen::kColumns;
    int end = 0;
  };
  std::array<Span, kMostTerminalRows> damaged{};

  explicit Emulator(int rows) {
    vt = vterm_new(rows, Screen::kColumns);
    vterm_set_utf8(vt, 1);
    state = vterm_obtain_state(vt);
    screen = vterm_obtain_screen(vt);
    static const VTermScreenCallbacks kCallbacks = {
        &Emulator::damage, nullptr, nullptr, &Emulator::settermprop,
        nullptr,           nullptr, nullptr, nullptr};
    vterm_screen_set_callbacks(screen, &kCallbacks, this);
    vterm_screen_reset(screen, 1);
  }
  ~Emulator() { vterm_free(vt); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Without a moverect callback a scroll reports its whole rectangle damaged.
  static int damage(VTermRect rect, void* user) {
    auto& damaged = static_cast<Emulator*>(user)->damaged;
    for (int row = std::max(rect.start_row, 0); row < std::min(rect.end_row, kMostTerminalRows);
         ++row) {
      Span& span = damaged[static_cast<std::size_t>(row)];
      span.start = std::min(span.start, std::max(rect.start_col, 0));
      span.end = std::max(span.end, std::min(rect.end_col, Screen::kColumns));
    }
    return 1;
  }

  static int settermprop(VTermProp prop, VTermValue* value, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) {
      static_cast<Emulator*>(user)->cursor_visible = value->boolean != 0;
    }
    return 1;
  }

  void feed(const std::string& bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); }

  char32_t cell(int row, int column) const {
    VTermScreenCell c{};
    if (!vterm_screen_get_cell(screen, VTermPos{row - 1, column - 1}, &c)) return 0;
    return c.chars[0] == 0 ? U' ' : c.chars[0];
  }
};

// The glyph the terminal shows for each byte of the model (a blank for 0).
const std::array<char32_t, 256> kGlyphs = [] {
  std::array<char32_t, 256> glyphs{};
  for (std::size_t c = 0; c < glyphs.size(); ++c) {
    const char32_t glyph = kestravo::cp437_glyph(static_cast<unsigned char>(c));
    glyphs[c] = glyph == 0 ? U' ' : glyph;
  }
  return glyphs;
}();

// The blanks a terminal row below the model's rows shows.
const std::array<unsigned char, Screen::kColumns> kBlankRow = [] {
  std::array<unsigned char, Screen::kColumns> row{};
  row.fill(' ');
  return row;
}();

// What the last frame left: the model then, the model's row shown on top,
// and whether a second build of that model left the view as it was.
struct LastFrame {
  Screen model;
  int top = 0;  // no frame yet
  bool settled = false;
};

// What the terminal must show: the model's rows from `top` on its rows. With
// `whole` every cell is compared, else only the cells that can have changed
// since the last frame. Keeps the model and the model's row shown on top in
// `last`.
void compare(Emulator& emulator, const Screen& model, int terminal_rows, int shown_rows,
             LastFrame& last, bool whole) {
  const auto row_25 = model.row(Screen::kRows);
  const bool row_25_used =
      model.cursor_row() == Screen::kRows ||
      std::any_of(row_25.begin(), row_25.end(), [](unsigned char c) { return c != ' '; });
  const int top = shown_rows < Screen::kRows && row_25_used ? 2 : 1;
  whole = whole || top != last.top;
  for (int row = 1; row <= terminal_rows; ++row) {
    const int model_row = row + top - 1;
    const bool shown = row <= shown_rows;
    // The cells the emulator drew, and those whose model cell changed.
    Emulator::Span span = emulator.damaged[static_cast<std::size_t>(row - 1)];
    if (whole) span = {0, Screen::kColumns};
    if (!whole && shown) {
      const auto now = model.row(model_row);
      const auto before = last.model.row(model_row);
      // Whole rows compared first (memcmp): most are unchanged.
      if (!std::equal(now.begin(), now.end(), before.begin())) {
        std::size_t first = 0;
        while (now[first] == before[first]) ++first;
        std::size_t end = Screen::kColumns;
        while (now[end - 1] == before[end - 1]) --end;
        span = {std::min(span.start, static_cast<int>(first)),
                std::max(span.end, static_cast<int>(end))};
      }
    }
    const std::span<const unsigned char, Screen::kColumns> cells =
        shown ? model.row(model_row) : kBlankRow;
    for (int column = span.start + 1; column <= span.end; ++column) {
      check(emulator.cell(row, column) == kGlyphs[cells[static_cast<std::size_t>(column - 1)]]);
    }
  }
  emulator.damaged.fill({});
  VTermPos cursor{};
  vterm_state_get_cursorpos(emulator.state, &cursor);
  check(cursor.row + 1 == std::max(1, model.cursor_row() - (top - 1)));
  check(cursor.col + 1 == std::min(model.cursor_column(), Screen::kColumns));
  check(emulator.cursor_visible == model.cursor_visible());
  last.model = model;
  last.top = top;
}

// The view's fields, each compared.
bool same_view(const kestravo::TerminalView& a, const kestravo::TerminalView& b) {
  return a.cells == b.cells && a.cursor_row == b.cursor_row && a.cursor_column == b.cursor_column &&
         a.cursor_visible == b.cursor_visible && a.cursor_shape == b.cursor_shape &&
         a.colours_set == b.colours_set && a.top_row == b.top_row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr int kTerminalRows[] = {24, 25, 27, 25};
  const int terminal_rows = kTerminalRows[data[0] & 3];
  // The terminal's strings are built once: only these fields change.
  static kestravo::TerminalStrings strings = [] {
    kestravo::TerminalStrings made;
    made.shape_underline = "\x1b[4 q";
    made.shape_insert = "\x1b[2 q";
    made.exact_columns = true;
    return made;
  }();
  strings.rows = terminal_rows == 24 ? 24 : Screen::kRows;
  strings.exact_rows = terminal_rows == strings.rows;
  strings.erases_fill = (data[0] & 4) != 0;
  strings.line_feed_returns = (data[0] & 8) != 0;

  Emulator emulator(terminal_rows);
  emulator.feed("\x1b[?7l");  // autowrap off, as the backend sets it
  kestravo::TerminalView view;
  Screen model;
  LastFrame last;
  // The screen again: its second build sends nothing.
  auto build_again = [&] {
    const kestravo::TerminalView built = view;
    check(kestravo::build_frame(view, model, strings).empty());
    last.settled = same_view(built, view);
  };
  // Whether an op ran since the last frame: without one the screen is the
  // last frame's, with no need to compare them.
  bool touched = true;
  auto send_frame = [&](bool at_end) {
    const bool same = last.top != 0 && (!touched || model == last.model);
    touched = false;
    if (same) {
      if (!last.settled) build_again();
      if (at_end) compare(emulator, model, terminal_rows, strings.rows, last, true);
      return;
    }
    std::string frame = kestravo::build_frame(view, model, strings);
    if (strings.line_feed_returns) {
      std::string returned;
      for (char c : frame) {
        if (c == '\n') returned += '\r';
        returned += c;
      }
      frame = std::move(returned);
    }
    emulator.feed(frame);
    compare(emulator, model, terminal_rows, strings.rows, last, at_end);
    last.settled = false;
    if (at_end) build_again();
  };

  std::size_t at = 1;
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const std::uint8_t op = next();
    touched = touched || op < 8;
    switch (op) {
      case 0:
        model.put_char(next());
        break;
      case 1:
        model.line_end();
        break;
      case 2: {
        const int row = next() % Screen::kRows + 1;
        const int column = next() % Screen::kColumns + 1;
        model.place_cursor(row, column);
        break;
      }
      case 3:
        model.clear();
        break;
      case 4:
        model.show_cursor(!model.cursor_visible());
        break;
      case 5:
        model.set_cursor_shape(model.cursor_shape() == kestravo::CursorShape::kUnderline
                                   ? kestravo::CursorShape::kHalfBlock
                                   : kestravo::CursorShape::kUnderline);
        break;
      case 6:
        model.scroll_up();
        break;
      case 7:
        for (int n = next() & 31; n > 0; --n) model.put_char(next());
        break;
      default:
        send_frame(false);
        break;
    }
  }
  send_frame(true);
  return 0;
}
