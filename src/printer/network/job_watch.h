// The watch over a job being followed, the queue port's and the IPP printer
// port's alike: the job printing, or any change in what a look at it sees,
// is progress, and a job that shows none for the deadline is not ready;
// between two looks it waits kJobFollowCheck, and a key on the keys
// descriptor ends that wait at once (the key is left unread, for the error
// trap).
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "printer/network/printer_reasons.h"

namespace kestravo {

// A job state as the line after the screen names it ("pending", "held",
// "printing", "stopped", "no state given", "unknown state N").
std::string state_name(int state);

class JobWatch {
 public:
  // keys_fd < 0: no keys are watched.
  JobWatch(const TimeSource& time, std::chrono::milliseconds deadline, int keys_fd);

  // Why the job cannot go on after this look: waiting_reason's answer, or
  // "no progress within D ms (STATE)" once the deadline has passed with
  // nothing moving; empty while waiting is right.
  std::string why_waiting(const JobLook& seen);
  // Waits until the next look; true when a key came first.
  bool key_before_next_look();

 private:
  const TimeSource& time_;
  std::chrono::milliseconds deadline_;
  int keys_fd_;
  Clock::time_point until_;
  std::string last_seen_;
};

}  // namespace kestravo
