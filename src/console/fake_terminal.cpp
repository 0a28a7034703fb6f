/*
 * Plays back scripted input against a virtual clock. The script is a deque kept in arrival order,
 * so reading and discarding look only at its front, while typing appends at its back. Reads and
 * pauses advance the shared now_, which decides what has arrived.
 */
#include "console/fake_terminal.h"

#include <algorithm>
#include <utility>

namespace kestravo {

void FakeTerminal::queue(Clock::time_point arrival, std::string bytes) {
  // Chunks arrive in the order they were queued, never before the one ahead.
  if (!chunks_.empty()) arrival = std::max(arrival, chunks_.back().arrival);
  chunks_.push_back(Chunk{arrival, std::move(bytes)});
}

void FakeTerminal::type(std::string bytes) {
  queue(now_, std::move(bytes));
}

void FakeTerminal::type_after(std::chrono::milliseconds gap, std::string bytes) {
  // With the last chunk due at 100 ms and a gap of 50, the new one arrives at 150, or at 250 if
  // the clock already stands at 200.
  Clock::time_point base = chunks_.empty() ? now_ : std::max(now_, chunks_.back().arrival);
  queue(base + gap, std::move(bytes));
}

void FakeTerminal::show(const Screen& screen) {
  // Emptied before it runs, so a fault that throws is not raised again by the next show(); the
  // throw also leaves last_shown_ and frames_ unchanged.
  if (next_show_fault) std::exchange(next_show_fault, nullptr)();
  last_shown_ = screen;
  ++frames_;
}

std::string FakeTerminal::read_input(std::optional<std::chrono::milliseconds> timeout) {
  if (chunks_.empty()) {
    if (!timeout) throw OutOfInput();
    now_ += *timeout;
    return {};
  }
  const Chunk& next = chunks_.front();
  const bool short_wait = timeout && timeout->count() > 0;
  if (short_wait && next.arrival <= now_) {
    now_ += *timeout;
    return {};
  }
  if (next.arrival > now_) {
    // Strictly less: with a timeout of 50 ms, a chunk due in exactly 50 is handed out, one due in
    // 51 is not.
    if (timeout && now_ + *timeout < next.arrival) {
      now_ += *timeout;
      return {};
    }
    now_ = next.arrival;
  }
  std::string bytes = std::move(chunks_.front().bytes);
  chunks_.pop_front();
  return bytes;
}

void FakeTerminal::discard_input() {
  ++discards_;
  while (!chunks_.empty() && chunks_.front().arrival <= now_) chunks_.pop_front();
}

void FakeTerminal::pause(std::chrono::milliseconds duration) {
  now_ += duration;
  paused_ += duration;
}

}  // namespace kestravo
