/*
 * Decides when a followed job has stalled: why_waiting moves the deadline until_ forward on
 * progress, and key_before_next_look uses that same until_ to bound its wait between looks.
 */
#include "printer/network/job_watch.h"

#include <poll.h>

#include <algorithm>
#include <span>

#include "base/fd_wait.h"
#include "printer/progress_wait.h"

namespace kestravo {

std::string state_name(int state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
      return "pending";
    case IPP_JSTATE_HELD:
      return "held";
    case IPP_JSTATE_PROCESSING:
      return "printing";
    case IPP_JSTATE_STOPPED:
      return "stopped";
    case -1:
      return "no state given";
    default:
      return "unknown state " + std::to_string(state);
  }
}

JobWatch::JobWatch(const TimeSource& time, std::chrono::milliseconds deadline, int keys_fd)
    : time_(time), deadline_(deadline), keys_fd_(keys_fd), until_(time.now() + deadline) {}

std::string JobWatch::why_waiting(const JobLook& seen) {
  std::string why = waiting_reason(seen);
  std::string now_seen = std::to_string(seen.job_state) + ";" + seen.job_reasons + ";" +
                         std::to_string(seen.printer_state) + ";" + seen.printer_message;
  // last_seen_ starts empty and now_seen holds at least its separators, so the first look counts
  // as a change and restarts the deadline set at construction.
  if (seen.job_state == IPP_JSTATE_PROCESSING || now_seen != last_seen_) {
    until_ = time_.now() + deadline_;
  }
  last_seen_ = std::move(now_seen);
  // Reporting does not move until_: with a 300 ms deadline, a pending job last changed at 1000 ms
  // is reported from 1300 ms on, at every unchanged look.
  if (why.empty() && time_.now() >= until_) {
    why = "no progress within " + std::to_string(deadline_.count()) + " ms (" +
          state_name(seen.job_state) + ")";
  }
  return why;
}

bool JobWatch::key_before_next_look() {
  pollfd key{keys_fd_, POLLIN, 0};
  // Without a descriptor the span is empty, so only time can end the wait.
  const std::span<pollfd> keys = keys_fd_ >= 0 ? std::span<pollfd>(&key, 1) : std::span<pollfd>();
  return wait_for_any(keys, next_check(time_, until_, kJobFollowCheck)) == WaitResult::kReady &&
         key.revents != 0;
}

}  // namespace kestravo
