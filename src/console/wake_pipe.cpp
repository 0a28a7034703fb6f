/*
 * Opens and empties a pipe that wakes a sleeping wait, and waits on it together with the input
 * descriptor. Each round of the wait polls both, drains the pipe and reports wakes first, then
 * reads the input. open must have succeeded before either end is used.
 */
#include "console/wake_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "console/tty_restore.h"

namespace kestravo {

bool WakePipe::open() {
  int ends[2];
  // drain depends on O_NONBLOCK: it reads until read fails on the empty pipe, where a blocking
  // read would hang.
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  read_.reset(ends[0]);
  write_.reset(ends[1]);
  return true;
}

WakePipe::Wakes WakePipe::drain() const {
  Wakes wakes;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(read_.get(), buf, sizeof buf);
    if (n > 0) {
      wakes.any = true;
      for (ssize_t i = 0; i < n; ++i) {
        // Bytes merge into one result, so "WCW" gives a single wake with resumed set.
        if (buf[i] == tty_restore::kWakeResume) wakes.resumed = true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return wakes;
  }
}

InputRead wait_for_input(int input_fd, const WakePipe& wake, Clock::time_point deadline,
                         const std::function<void(WakePipe::Wakes)>& on_wake) {
  for (;;) {
    std::array<pollfd, 2> fds = {pollfd{input_fd, POLLIN, 0}, pollfd{wake.read_fd(), POLLIN, 0}};
    const WaitResult result = wait_for_any(fds, deadline);
    if (result == WaitResult::kTimedOut) return {};
    if (result == WaitResult::kInterrupted) continue;  // a signal: its wake byte is read next
    if (fds[1].revents != 0) {
      const WakePipe::Wakes wakes = wake.drain();
      if (wakes.any) on_wake(wakes);
    }
    // A hang-up still goes through read, so bytes left in the input are delivered before its end
    // gives kGone.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::read(input_fd, buf, sizeof buf);
      if (n > 0) return {InputRead::Result::kBytes, std::string(buf, static_cast<std::size_t>(n))};
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return {InputRead::Result::kGone, {}};
    }
    if (fds[0].revents & POLLNVAL) return {InputRead::Result::kGone, {}};
    // Only the wake pipe was ready: a ready descriptor wins over a passed
    // deadline in the wait itself, so the deadline is looked at here.
    if (deadline_passed(deadline)) return {};
  }
}

}  // namespace kestravo
