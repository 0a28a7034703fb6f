// A FIFO as the printer: its pipe's unread bytes, the end of the job's wait
// until the reader has read it empty, and a FIFO made anew while the port
// waited for a retry.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "printer/fd_port.h"

namespace kestravo {

void FdPort::leave_replaced_fifo() {
  // Nobody can open the old pipe by its name any more, so what its reader
  // left unread would never be printed: it goes ahead of what is owed (it
  // was written before any of that), into the new FIFO.
  const auto unread = std::min(static_cast<std::size_t>(unread_in_pipe()), fifo_tail_.size());
  owed_ = fifo_tail_.substr(fifo_tail_.size() - unread) + owed_;
  fifo_tail_.clear();
  gone_ = last_fault_.value_or(ErrorCode::kDeviceUnavailable);
  release();
}

void FdPort::keep_fifo_tail(std::string_view written) {
  int capacity = ::fcntl(fd_.get(), F_GETPIPE_SZ);
  if (capacity <= 0) capacity = kLargestPipe;
  const auto keep = static_cast<std::size_t>(capacity);
  if (written.size() >= keep) {
    fifo_tail_.assign(written.substr(written.size() - keep));
  } else {
    fifo_tail_.append(written);
    if (fifo_tail_.size() > keep) fifo_tail_.erase(0, fifo_tail_.size() - keep);
  }
}

int FdPort::unread_in_pipe() {
  int unread = 0;
  if (calls_.ioctl_int(fd_.get(), FIONREAD, unread) != 0 || unread < 0) return 0;
  return unread;
}

std::optional<ErrorCode> FdPort::wait_drained() {
  faulted_ = true;
  Clock::time_point last_progress = Clock::now();
  int unread = unread_in_pipe();
  while (unread > 0) {
    const Clock::time_point until = last_progress + deadline_;
    if (Clock::now() >= until) {
      last_fault_ = classify_port_fault(kind_, PortOperation::kDeadline, 0);
      return last_fault_;
    }
    // No events asked for: the wait ends early only when the reader has gone.
    short revents = 0;
    const Clock::time_point wake = std::min(until, Clock::now() + drain_sample());
    if (calls_.wait(fd_.get(), 0, wake, &revents) == WaitResult::kReady && (revents & POLLERR)) {
      last_fault_ = classify_port_fault(kind_, PortOperation::kWrite, EPIPE);
      return last_fault_;
    }
    const int now_unread = unread_in_pipe();
    if (now_unread < unread) last_progress = Clock::now();
    unread = now_unread;
  }
  last_unread_ = 0;
  faulted_ = false;
  return std::nullopt;
}

}  // namespace kestravo
