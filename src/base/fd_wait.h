// The one wait for file descriptors: poll(2) until one is ready or a deadline
// passes, never spinning. The ports, the caption file reader and the terminal
// all wait through it.
#pragma once

#include <poll.h>

#include <chrono>
#include <span>

#include "base/clock.h"

namespace kestravo {

// A deadline that never comes: the wait blocks until a descriptor is ready.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

enum class WaitResult {
  kReady,        // at least one descriptor has revents set
  kTimedOut,     // the deadline passed first
  kInterrupted,  // a signal handler ran (only from wait_for_any)
};

// Waits until one of `fds` is ready (their revents are filled in) or the
// deadline passes. A descriptor that is ready is reported even when the
// deadline has passed already, so a caller that waits again after handling
// it must look at the deadline itself (deadline_passed) or it may never
// time out. A signal ends the wait with kInterrupted, so that the caller can
// act on it, or with kTimedOut once the deadline has passed; any other poll
// failure counts as ready with every revents set to POLLERR, so that the
// caller's next call reports the fault.
WaitResult wait_for_any(std::span<pollfd> fds, Clock::time_point deadline);

// Whether the deadline has come (never for kNoDeadline).
bool deadline_passed(Clock::time_point deadline);

// Waits until `fd` is ready for `events` or the deadline passes; signals do
// not end the wait. On kReady, *revents (when given) holds what poll reported.
WaitResult wait_for_fd(int fd, short events, Clock::time_point deadline, short* revents = nullptr);

// Milliseconds from now to the deadline as poll(2) takes them: rounded up,
// never negative, -1 for kNoDeadline.
int poll_timeout_ms(Clock::time_point deadline);

}  // namespace kestravo
