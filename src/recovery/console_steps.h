// Console calls as steps: each call runs as one step under the recovery
// handler, so that a failing call is retried (or skipped, or the program
// left) exactly as the handler decides. The menu and the flag jobs talk to the user through this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "recovery/recovery_handler.h"

namespace kestravo {

class ConsoleSteps {
 public:
  ConsoleSteps(Console& console, RecoveryHandler& recovery)
      : console_(console), recovery_(recovery) {}

  void step(const std::function<void()>& body) { recovery_.run_step(body); }
  // A step that may wait for a device or a file: the terminal is brought up
  // to date first, on every try, so that the user sees the screen as it is
  // while the program waits. The body is told which run of the step this is
  // (RecoveryHandler::run_step).
  void waiting_step(const std::function<void(int attempt)>& body) {
    recovery_.run_step([&](int attempt) {
      console_.present();
      body(attempt);
    });
  }
  void waiting_step(const std::function<void()>& body) {
    waiting_step([&](int) { body(); });
  }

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
  std::string spaces(int n) {
    std::string blanks;
    step([&] { blanks = Console::spaces(n); });
    return blanks;
  }
  std::string upper_case(std::string_view text) {
    std::string upper;
    step([&] { upper = Console::upper_case(text); });
    return upper;
  }
  std::string input_text(std::string_view prompt) {
    std::string value;
    step([&] { value = console_.input_text(prompt); });
    return value;
  }
  std::int16_t input_integer(std::string_view prompt) {
    std::int16_t value = 0;
    step([&] { value = console_.input_integer(prompt); });
    return value;
  }
  [[noreturn]] void end_program() {
    step([&] { console_.end_program(); });
    // end_program ends the program by throwing ProgramEnd, which no step
    // catches; this line is not reached.
    console_.end_program();
  }

  Console& console() { return console_; }
  RecoveryHandler& recovery() { return recovery_; }

 private:
  Console& console_;
  RecoveryHandler& recovery_;
};

}  // namespace kestravo
