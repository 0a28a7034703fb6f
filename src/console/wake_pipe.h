// The wake pipe and the wait for keys: the signal handlers write a byte into
// the pipe (tty_restore.h) so that a wait for the keyboard wakes up for a
// resize or a resume. The wait drains the pipe whenever it is readable,
// whether or not the handlers' flag says a byte came, so that a byte can
// never keep it busy; and it ends at its deadline however many wake-ups come.
//
// Errors: open reports failure as false with errno set; nothing throws.
#pragma once

#include <functional>
#include <string>

#include "base/fd_wait.h"
#include "base/unique_fd.h"

namespace kestravo {

class WakePipe {
 public:
  // Both ends non-blocking and closed on exec.
  bool open();
  int read_fd() const { return read_.get(); }
  int write_fd() const { return write_.get(); }

  struct Wakes {
    bool any = false;      // at least one byte was read
    bool resumed = false;  // one of them said the program was resumed (SIGCONT)
  };
  // Reads every byte waiting; never blocks.
  Wakes drain() const;

 private:
  UniqueFd read_;
  UniqueFd write_;
};

struct InputRead {
  enum class Result { kBytes, kTimedOut, kGone };
  Result result = Result::kTimedOut;
  std::string bytes;  // what one read(2) gave, for kBytes
};

// Waits until input_fd has bytes (one read of them is returned), the deadline
// passes, or the input is gone (its end or an error: the terminal went away).
// Each time the wake pipe is readable it is drained and on_wake is told what
// came; the wait then goes on towards the same deadline.
InputRead wait_for_input(int input_fd, const WakePipe& wake, Clock::time_point deadline,
                         const std::function<void(WakePipe::Wakes)>& on_wake);

}  // namespace kestravo
