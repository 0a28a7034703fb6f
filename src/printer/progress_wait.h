// The ports' one wait for a printer to make progress: a deadline that starts
// again whenever progress is seen, so that a slow but steady printer is never
// taken for a stalled one, and the intervals at which the ports look.
//
// Each round first looks (`look()`: the bytes a write could hand over, the
// pipe's unread bytes, the acknowledgements), then, unless that ended the
// wait, sees whether the deadline has passed, and then waits (`wait(until)`,
// where `until` is when the deadline passes if nothing moves; the wait picks
// its own wake-up, at most `until`). Both answer with a Progress.
//
// Errors: none of its own; a fault that one of the steps meets is kFailed,
// and the step keeps its cause for the caller.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/fd_wait.h"

namespace kestravo {

// How often a wait looks whether the printer made progress, where nothing
// wakes the wait when it does:
// - a FIFO's reader draining the pipe (a pipe has room again only once a
//   whole page of it is empty; a quarter of the deadline when that is
//   shorter);
inline constexpr std::chrono::milliseconds kFifoDrainCheck{100};
// - a network printer acknowledging bytes (the kernel signals room only
//   once a third of its send buffer has drained);
inline constexpr std::chrono::milliseconds kAcknowledgementCheck{20};
// - a print queue's job, while it waits or prints.
inline constexpr std::chrono::milliseconds kJobFollowCheck{250};

// What one look or one wait found.
enum class Progress {
  kNone,    // nothing moved
  kMade,    // the printer made progress: the deadline starts again
  kDone,    // what the wait was for has happened
  kFailed,  // a fault ended the wait
};

// How a wait for progress ended.
enum class ProgressEnd {
  kDone,
  kFailed,
  kStalled,  // no progress for the whole deadline, or `limit` reached
};

// The earlier of `until` and `interval` from now: when a wait that looks
// every `interval` wakes next.
inline Clock::time_point next_check(const TimeSource& time, Clock::time_point until,
                                    std::chrono::milliseconds interval) {
  return std::min(until, time.now() + interval);
}

// Looks and waits until look() or wait() says done or failed, or the printer
// makes no progress for `quiet` by `time`; `limit`, when given, ends the
// wait at that moment whatever the progress.
template <typename Look, typename Wait>
ProgressEnd wait_for_progress(const TimeSource& time, std::chrono::milliseconds quiet, Look&& look,
                              Wait&& wait, Clock::time_point limit = kNoDeadline) {
  Clock::time_point until = std::min(limit, time.now() + quiet);
  // Whether a step's answer ends the wait; progress starts the deadline again.
  const auto ends = [&](Progress progress, ProgressEnd* end) {
    switch (progress) {
      case Progress::kDone:
        *end = ProgressEnd::kDone;
        return true;
      case Progress::kFailed:
        *end = ProgressEnd::kFailed;
        return true;
      case Progress::kMade:
        until = std::min(limit, time.now() + quiet);
        return false;
      case Progress::kNone:
        return false;
    }
    return false;
  };
  ProgressEnd end = ProgressEnd::kStalled;
  for (;;) {
    if (ends(look(), &end)) return end;
    if (time.now() >= until) return ProgressEnd::kStalled;
    if (ends(wait(until), &end)) return end;
  }
}

}  // namespace kestravo
