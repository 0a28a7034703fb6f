#include "console/console.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ascii_case.h"
#include "base/error_code.h"
#include "console/line_editor.h"
#include "console/value_reading.h"

namespace kestravo {

namespace {

// The short pause before the last key wait of Break and the fatal report, so
// that a key still held down from before does not end the report unread.
constexpr std::chrono::milliseconds kReportPause{300};

constexpr std::string_view kRedoFromStart = "Redo from start";
constexpr std::string_view kHitAnyKey = "Hit any key to return to system";
constexpr std::string_view kBreak = "*Break*";

// Where a typed line is echoed: from the cursor at the end of the prompt, one
// screen row a segment of 80 characters (the first segment shorter). Growing
// the line onto a row below row 24 scrolls rows 1-24, as printing would, and
// the rows of the segments already shown move up with it; a line started on
// row 25 goes on at row 24, as the character rule has it.
class LineEcho {
 public:
  LineEcho(Screen& screen, int row, int column)
      : screen_(screen), first_column_(column), rows_{row} {}

  // Shows the line (blanking what is left of a longer earlier one) with the
  // cursor at the edit position.
  void draw(const std::string& line, std::size_t position) {
    const std::size_t length = line.size();
    while (rows_.size() < segments_for(length)) add_row();
    for (std::size_t i = 0; i < std::max(length, drawn_); ++i) {
      const Cell cell = cell_of(i);
      screen_.set_cell(cell.row, cell.column,
                       i < length ? static_cast<unsigned char>(line[i]) : ' ');
    }
    drawn_ = length;
    place_cursor_at(position, length);
  }

  // The cursor just behind the line's end, as the character rule leaves it.
  void place_cursor_at_end(std::size_t length) { place_cursor_at(length, length); }

 private:
  struct Cell {
    int row;
    int column;
  };

  std::size_t index_of(std::size_t i) const { return first_column_ - 1 + i; }
  std::size_t segments_for(std::size_t length) const {
    return length == 0 ? 1 : index_of(length - 1) / Screen::kColumns + 1;
  }
  Cell cell_of(std::size_t i) const {
    const std::size_t index = index_of(i);
    return {rows_[index / Screen::kColumns], static_cast<int>(index % Screen::kColumns) + 1};
  }

  void add_row() {
    if (rows_.back() < Screen::kScrollRows) {
      rows_.push_back(rows_.back() + 1);
      return;
    }
    screen_.scroll_up();
    for (int& row : rows_) {
      if (row <= Screen::kScrollRows) --row;
    }
    rows_.push_back(Screen::kScrollRows);
  }

  void place_cursor_at(std::size_t position, std::size_t length) {
    const std::size_t index = index_of(position);
    if (position == length && position > 0 && index % Screen::kColumns == 0) {
      // The line ends in column 80: a pending wrap, no row below it yet.
      screen_.set_cursor(rows_[index / Screen::kColumns - 1], Screen::kColumns + 1);
      return;
    }
    const Cell cell = cell_of(position);
    screen_.set_cursor(cell.row, cell.column);
  }

  Screen& screen_;
  std::size_t first_column_;
  std::vector<int> rows_;  // the screen row of each segment shown so far
  std::size_t drawn_ = 0;  // characters on the screen from the last draw
};

}  // namespace

Console::Console(Terminal& terminal) : terminal_(terminal) {}

void Console::present() {
  terminal_.show(screen_);
}

void Console::clear_screen() {
  screen_.clear();
}

void Console::place_cursor(int row, int column) {
  screen_.place_cursor(row, column);
}

void Console::print_text(std::string_view text) {
  screen_.print_text(text);
}

void Console::print_line(std::string_view text) {
  screen_.print_line(text);
}

void Console::print_integer_line(std::int16_t value) {
  screen_.print_integer_line(value);
}

std::string Console::spaces(int n) {
  if (n < 0) raise(ErrorCode::kIllegalFunctionCall);
  return std::string(static_cast<std::size_t>(n), ' ');
}

std::string Console::upper_case(std::string_view text) {
  return ascii_upper_case(text);
}

std::int16_t Console::text_length(std::string_view text) {
  return static_cast<std::int16_t>(text.size());
}

void Console::beep() {
  terminal_.bell();
}

void Console::pump_input(std::optional<std::chrono::milliseconds> timeout) {
  const std::string bytes = terminal_.read_input(timeout);
  const auto now = terminal_.now();
  decoder_.feed(bytes, now);
  decoder_.tick(now);
  while (std::optional<std::string> key = decoder_.next_key()) keys_.push_back(std::move(*key));
  if (decoder_.take_bell()) beep();
}

std::string Console::wait_key() {
  return wait_key(false);
}

std::string Console::wait_key(bool typing) {
  const std::optional<char> suspend = terminal_.suspend_key();
  for (;;) {
    while (keys_.empty()) {
      // About to wait: the terminal shows the screen as it is now.
      present();
      // Without a half-read escape sequence this waits for input without limit;
      // with one, only until the decoder can settle it.
      pump_input(decoder_.pending_timeout(terminal_.now()));
    }
    std::string key = std::move(keys_.front());
    keys_.pop_front();
    const bool typed_character =
        typing && static_cast<unsigned char>(key[0]) >= 32 && key[0] != '\x7f';
    if (!suspend || key.size() != 1 || key[0] != *suspend || typed_character) return key;
    // The screen as it is goes out first, for the repaint after `fg`.
    present();
    terminal_.suspend();
  }
}

void Console::wait_any_key() {
  wait_key();
}

void Console::flush_keys() {
  keys_.clear();
  decoder_.reset();
  terminal_.discard_input();
}

std::string Console::read_line(std::string_view prompt) {
  screen_.put_chars(prompt);
  if (screen_.cursor_column() > Screen::kColumns) screen_.line_end();
  LineEcho echo(screen_, screen_.cursor_row(), screen_.cursor_column());
  LineEditor editor;
  screen_.set_cursor_shape(CursorShape::kUnderline);
  screen_.show_cursor(true);
  for (;;) {
    const std::string before = editor.line();
    const std::size_t position_before = editor.position();
    const bool insert_before = editor.insert_mode();
    switch (editor.feed(wait_key(true))) {
      case LineEditor::Outcome::kAccepted:
        echo.place_cursor_at_end(editor.line().size());
        screen_.show_cursor(false);
        return editor.line();
      case LineEditor::Outcome::kBreak:
        echo.place_cursor_at_end(editor.line().size());
        screen_.show_cursor(false);
        break_program();
      case LineEditor::Outcome::kRefused:
        beep();
        break;
      case LineEditor::Outcome::kEditing:
        break;
    }
    if (editor.line() != before || editor.position() != position_before ||
        editor.insert_mode() != insert_before) {
      echo.draw(editor.line(), editor.position());
      screen_.set_cursor_shape(editor.insert_mode() ? CursorShape::kHalfBlock
                                                    : CursorShape::kUnderline);
    }
  }
}

void Console::redo_from_start(std::string_view numeric_error) {
  if (!numeric_error.empty()) {
    screen_.line_end();
    screen_.put_chars(numeric_error);
  }
  screen_.line_end();
  screen_.put_chars(kRedoFromStart);
  screen_.line_end();
}

std::string Console::input_text(std::string_view prompt) {
  for (;;) {
    if (std::optional<std::string> value = read_text_value(read_line(prompt))) return *value;
    redo_from_start();
  }
}

std::int16_t Console::input_integer(std::string_view prompt) {
  for (;;) {
    const IntegerReading reading = read_integer_value(read_line(prompt));
    switch (reading.status) {
      case IntegerReading::Status::kOk:
        return reading.value;
      case IntegerReading::Status::kRedo:
        redo_from_start();
        break;
      case IntegerReading::Status::kOverflow:
        redo_from_start(error_name(ErrorCode::kOverflow));
        break;
      case IntegerReading::Status::kTypeMismatch:
        redo_from_start(error_name(ErrorCode::kTypeMismatch));
        break;
    }
  }
}

void Console::end_program() {
  // The files are closed as the program ends, and closing the printer may
  // wait for it: the screen goes out first.
  present();
  throw ProgramEnd{0};
}

void Console::break_program() {
  flush_keys();
  screen_.put_chars(kBreak);
  screen_.line_end();
  hit_any_key_and_end();
}

void Console::fatal_report(std::string_view message) {
  screen_.show_cursor(false);
  screen_.line_end();
  screen_.put_chars(message);
  screen_.line_end();
  screen_.line_end();
  hit_any_key_and_end();
}

void Console::hit_any_key_and_end() {
  screen_.put_chars(kHitAnyKey);
  present();
  terminal_.pause(kReportPause);
  flush_keys();
  wait_key();
  screen_.line_end();
  end_program();
}

}  // namespace kestravo
