// A scripted terminal for tests: input is queued as chunks of bytes, each
// chunk handed out by its own read_input call; the screen is recorded instead
// of drawn; time is a virtual clock, so a lone ESC and the pauses of the Break
// and fatal reports pass without real sleeping.
//
// The clock: each chunk has an arrival time. type() makes a chunk that has
// already arrived (typed ahead); type_after() one that arrives a given time
// after the chunk before it. read_input without a timeout, or with zero, hands
// out an arrived chunk at once; failing that it moves the clock on to the next
// chunk's arrival if that comes within the timeout, or by the whole timeout.
// A timeout above zero (the console waiting for the rest of an escape
// sequence) never hands out a typed-ahead chunk: each chunk is its own burst,
// as keys pressed one after another are, so the clock moves on by the timeout
// and "\x1b" followed by "x" is the ESC key and then x, not Alt+X. Only a
// type_after chunk arriving within that timeout joins the burst before it.
// pause() moves the clock on by its duration. Nothing else moves it.
//
// Errors: read_input without a timeout when no chunk is left throws
// OutOfInput, so a test whose script runs out ends instead of hanging.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "console/screen.h"
#include "console/terminal.h"

namespace kestravo {

class FakeTerminal : public Terminal {
 public:
  struct OutOfInput : std::exception {
    const char* what() const noexcept override {
      return "FakeTerminal: the program waits for a key but the script has no more input";
    }
  };

  // Queues bytes (such as "L\r", "\x1b" or "\x1b[A") that arrive together with
  // the chunk queued before them, or now when none is waiting: type-ahead.
  void type(std::string bytes);
  // Queues bytes that arrive `gap` after the chunk queued before them (or
  // after now): the user typing later, for instance after a pause that empties
  // the keyboard buffer, or a key after a lone ESC.
  void type_after(std::chrono::milliseconds gap, std::string bytes);

  int bells() const { return bells_; }
  int frames() const { return frames_; }
  int discards() const { return discards_; }
  // The total of all pause() durations.
  std::chrono::milliseconds paused() const { return paused_; }
  // The screen as the last show() passed it (blank before the first show).
  const Screen& last_shown() const { return last_shown_; }
  // Chunks not yet handed out, arrived or not.
  std::size_t chunks_left() const { return chunks_.size(); }

  // Run by the next show(), before it records the screen, then forgotten: a
  // fault raised from the terminal while the program works.
  std::function<void()> next_show_fault;

  void show(const Screen& screen) override;
  std::string read_input(std::optional<std::chrono::milliseconds> timeout) override;
  void bell() override { ++bells_; }
  // Drops the chunks that have arrived; those still to come stay.
  void discard_input() override;
  Clock::time_point now() const override { return now_; }
  void pause(std::chrono::milliseconds duration) override;
  // A suspend key (none unless set); suspend() only counts.
  void set_suspend_key(char key) { suspend_key_ = key; }
  std::optional<char> suspend_key() const override { return suspend_key_; }
  void suspend() override { ++suspensions_; }
  int suspensions() const { return suspensions_; }

 private:
  struct Chunk {
    Clock::time_point arrival;
    std::string bytes;
  };
  void queue(Clock::time_point arrival, std::string bytes);

  std::deque<Chunk> chunks_;
  // Starts well away from the clock's epoch so that no time in a test is zero.
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
  Screen last_shown_;
  int bells_ = 0;
  int frames_ = 0;
  int discards_ = 0;
  std::chrono::milliseconds paused_{0};
  std::optional<char> suspend_key_;
  int suspensions_ = 0;
};

}  // namespace kestravo
