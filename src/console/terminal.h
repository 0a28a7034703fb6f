// The boundary between the console and whatever shows the screen and supplies
// the keyboard bytes: the real terminal backend, or a scripted fake in tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"

namespace kestravo {

class Screen;

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Shows the screen model as it is now (cells, cursor, its visibility and
  // shape): one frame, called only when the program is about to wait.
  virtual void show(const Screen& screen) = 0;
  // Waits until input bytes arrive or the timeout passes (nullopt: no limit;
  // zero: do not wait) and returns what arrived, possibly nothing.
  virtual std::string read_input(std::optional<std::chrono::milliseconds> timeout) = 0;
  // The system's beep; it may wait for the next show (the program is about to wait).
  virtual void bell() = 0;
  // Drops input that has arrived but was not read yet (the keyboard buffer's
  // lower half, inside the terminal).
  virtual void discard_input() = 0;
  virtual Clock::time_point now() const { return Clock::now(); }
  // Waits without reading input (the short pause of the Break and fatal reports).
  virtual void pause(std::chrono::milliseconds duration) = 0;
  // The key that suspends the program (the terminal's own suspend character,
  // Ctrl+Z as a rule), or nullopt where there is none.
  virtual std::optional<char> suspend_key() const { return std::nullopt; }
  // Gives the terminal back and stops the program as job control does; on
  // resuming, the next input wait shows the screen again. Returns at once
  // where the program cannot be stopped.
  virtual void suspend() {}
};

}  // namespace kestravo
