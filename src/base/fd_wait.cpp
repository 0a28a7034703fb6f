/*
 * Turns an absolute deadline into poll timeouts and sorts poll's outcomes into ready, timed out or
 * interrupted. wait_for_fd puts its one descriptor through wait_for_any and absorbs the
 * interruptions. Each retry works out the time left afresh, so repeated waits do not push the
 * deadline back.
 */
#include "base/fd_wait.h"

#include <cerrno>
#include <climits>

namespace kestravo {

int poll_timeout_ms(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  // Rounding down would turn the last fraction of a millisecond into 0 and make wait_for_any spin
  // until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool deadline_passed(Clock::time_point deadline) {
  return deadline != kNoDeadline && Clock::now() >= deadline;
}

WaitResult wait_for_any(std::span<pollfd> fds, Clock::time_point deadline) {
  for (;;) {
    for (pollfd& entry : fds) entry.revents = 0;
    const int timeout = poll_timeout_ms(deadline);
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready > 0) return WaitResult::kReady;
    if (ready == 0) {
      // poll's timeout is at most INT_MAX ms; only a deadline that has come
      // ends the wait.
      if (Clock::now() >= deadline) return WaitResult::kTimedOut;
      continue;
    }
    if (errno == EINTR) {
      // A storm of signals cannot hold off the deadline.
      return deadline_passed(deadline) ? WaitResult::kTimedOut : WaitResult::kInterrupted;
    }
    for (pollfd& entry : fds) entry.revents = POLLERR;
    return WaitResult::kReady;
  }
}

WaitResult wait_for_fd(int fd, short events, Clock::time_point deadline, short* revents) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const WaitResult result = wait_for_any(std::span<pollfd>(&entry, 1), deadline);
    // This cannot loop past the deadline, because wait_for_any answers kTimedOut for a signal that
    // arrives after it.
    if (result == WaitResult::kInterrupted) continue;
    if (result == WaitResult::kReady && revents != nullptr) *revents = entry.revents;
    return result;
  }
}

}  // namespace kestravo
