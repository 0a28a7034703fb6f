// The console: the program's only channel to the user. Printing, cursor
// placing, the key waits, prompted line input with its editor and
// strict value reading, and the end of the program.
//
// Errors: place_cursor and spaces raise ErrorCode 5 (StepFailure). Typing
// errors never leave input_text / input_integer ("Redo from start").
// end_program, Break and the fatal report throw ProgramEnd, which unwinds to
// main; nothing else in the program may catch it.
//
// The screen model takes every operation at once; the terminal is brought up
// to date, in one frame, only when the program is about to wait: for a key
// (wait_key and everything that waits for one), before a pause, at the end
// (end_program, after which the program closes its files), and wherever a
// caller is about to wait for a device or a file (present, which the step
// wrappers call before each printer statement and caption file call). So
// the user sees at every wait exactly the screen as it is then, and nothing
// of the states in between.
// Input: the prompt by the character rule, the typed line echoed from there and
// wrapping (scrolling rows 1-24 as it grows), the cursor shown only while the
// line is typed (a half-height block in insert mode, an underline otherwise).
// After ENTER, and before "*Break*", the cursor stands just behind the end of
// the typed line, as if the line had been printed by the character rule (so
// column 81 when it ends in column 80), whatever the edit position was.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "console/key_decoder.h"
#include "console/screen.h"
#include "console/terminal.h"

namespace kestravo {

// Thrown by end_program (and by Break and the fatal report after their last
// key): the program is over. Deliberately not a std::exception.
struct ProgramEnd {
  int exit_status = 0;
};

class Console {
 public:
  explicit Console(Terminal& terminal);

  void clear_screen();
  void place_cursor(int row, int column);
  void print_text(std::string_view text);
  void print_line(std::string_view text = {});
  void print_integer_line(std::int16_t value);
  static std::string spaces(int n);
  // The letters a to z in capitals, every other byte as it is (ascii_case.h).
  static std::string upper_case(std::string_view text);
  static std::int16_t text_length(std::string_view text);

  // The next key (keys.h), waiting in poll(2) without spinning. Keys typed
  // ahead are taken first. The
  // terminal's suspend key (Ctrl+Z) is no key: it stops the program as job
  // control does, and the wait goes on after `fg`.
  std::string wait_key();
  void wait_any_key();
  // Empties the keyboard buffer (keys decoded and bytes not yet read).
  void flush_keys();

  std::string input_text(std::string_view prompt);
  std::int16_t input_integer(std::string_view prompt);

  [[noreturn]] void end_program();
  // The fatal report: CR LF, the message (a fault's name and where it arose),
  // CR LF, CR LF, "Hit any key to return to system", a pause, the keyboard
  // emptied, one key, CR LF; then the program ends as end_program does.
  [[noreturn]] void fatal_report(std::string_view message);

  // Brings the terminal up to date with the screen (nothing is sent when it
  // is already).
  void present();

  const Screen& screen() const { return screen_; }
  // For the terminal backend to add its own key strings.
  KeyDecoder& key_decoder() { return decoder_; }
  void beep();

 private:
  std::string read_line(std::string_view prompt);
  // wait_key; while a line is typed (`typing`), a suspend key that is a
  // printable character is a typed character, not a suspension.
  std::string wait_key(bool typing);
  void pump_input(std::optional<std::chrono::milliseconds> timeout);
  [[noreturn]] void break_program();
  // The report of a line that cannot be taken, then the prompt is asked again.
  void redo_from_start(std::string_view numeric_error = {});
  // The last part of the Break and fatal reports: the line, a pause, one key.
  [[noreturn]] void hit_any_key_and_end();

  Terminal& terminal_;
  Screen screen_;
  KeyDecoder decoder_;
  std::deque<std::string> keys_;
};

}  // namespace kestravo
