// The program's one clock for deadlines and timeouts: the monotonic clock,
// which no change of the wall time moves; and the time source that a layer
// is given to read it and to wait on it, so that its tests can run in
// virtual time.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestravo {

using Clock = std::chrono::steady_clock;

// Reads the time and waits for it to pass: the real clock in the program, a
// virtual one in tests, which a wait moves on instead of blocking.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const = 0;
  // Waits until `until`, with nothing that could end the wait sooner.
  virtual void sleep_until(Clock::time_point until) = 0;
};

// The real clock.
class SteadyTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  void sleep_until(Clock::time_point until) override { std::this_thread::sleep_until(until); }
};

inline TimeSource& real_time() {
  static SteadyTime time;
  return time;
}

// Virtual time for tests, on one thread: it stands still until a wait or the
// test moves it.
class VirtualTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return now_; }
  void sleep_until(Clock::time_point until) override { now_ = std::max(now_, until); }
  void advance(Clock::duration by) { now_ += by; }

 private:
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
};

}  // namespace kestravo
