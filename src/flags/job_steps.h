// The steps of a flag job: each call into the Console, the PrinterChannel or
// the caption file runs as one step under the error trap, so that a fault
// retries (or skips) exactly that call. Only the flag jobs use this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "printer/printer_channel.h"
#include "recovery/recovery_handler.h"

namespace kestravo {

class JobSteps {
 public:
  JobSteps(Console& console, PrinterChannel& printer, RecoveryHandler& trap)
      : console_(console), printer_(printer), trap_(trap) {}

  void step(const std::function<void()>& body) { trap_.run_step(body); }

  // Screen steps.
  void clear_screen() {
    step([&] { console_.clear_screen(); });
  }
  void place_cursor(int row, int column) {
    step([&] { console_.place_cursor(row, column); });
  }
  void print_text(std::string_view text) {
    step([&] { console_.print_text(text); });
  }
  void print_line(std::string_view text = {}) {
    step([&] { console_.print_line(text); });
  }
  void print_integer_line(std::int16_t value) {
    step([&] { console_.print_integer_line(value); });
  }
  void wait_any_key() {
    step([&] { console_.wait_any_key(); });
  }
  std::int16_t input_integer(std::string_view prompt) {
    std::int16_t value = 0;
    step([&] { value = console_.input_integer(prompt); });
    return value;
  }
  std::string input_text(std::string_view prompt) {
    std::string value;
    step([&] { value = console_.input_text(prompt); });
    return value;
  }
  void close_all_files() {
    step([&] { trap_.close_all_files(); });
  }
  [[noreturn]] void end_program() {
    step([&] { console_.end_program(); });
    // end_program always ends the program by throwing ProgramEnd, which the
    // trap does not catch; this line is never reached.
    console_.end_program();
  }

  // Printer statements.
  void set_width(int width) {
    step([&] { printer_.set_width(width); });
  }
  void items(const Items& items) {
    step([&] { printer_.print_items(items); });
  }
  void line(const Items& items) {
    step([&] { printer_.print_line(items); });
  }

  Console& console() { return console_; }
  RecoveryHandler& trap() { return trap_; }

 private:
  Console& console_;
  PrinterChannel& printer_;
  RecoveryHandler& trap_;
};

// n bytes of one value: the fills of the bit-image pieces.
inline std::string fill(int n, unsigned char value) {
  return std::string(static_cast<std::size_t>(n), static_cast<char>(value));
}

}  // namespace kestravo
