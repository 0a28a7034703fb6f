// A FIFO standing in for the printer: its pipe read empty at the end of the
// job, and the bytes owed to a FIFO that replaced it.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "printer/local/fd_port.h"

namespace kestravo {

namespace {

// What a pipe holds at most (the system's default limit for unprivileged
// users), when the pipe cannot say.
constexpr int kLargestPipe = 1 << 20;

}  // namespace

std::chrono::milliseconds FdPort::drain_check() const {
  return std::clamp(deadline_ / 4, milliseconds(1), kFifoDrainCheck);
}

int FdPort::unread_in_pipe() {
  int unread = 0;
  if (calls_.ioctl_int(fd_.get(), FIONREAD, unread) != 0 || unread < 0) return 0;
  return unread;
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

void FdPort::leave_replaced_fifo() {
  // Nobody can open the old pipe by its name any more, so what its reader
  // left unread would never be printed: it goes ahead of what is owed (it
  // was written before any of that), into the new FIFO.
  const auto unread = std::min(static_cast<std::size_t>(unread_in_pipe()), fifo_tail_.size());
  owed_.owe_first(std::string_view(fifo_tail_).substr(fifo_tail_.size() - unread));
  fifo_tail_.clear();
  gone_ = last_fault_.value_or(ErrorCode::kDeviceUnavailable);
  release();
}

std::optional<ErrorCode> FdPort::wait_drained() {
  faulted_ = true;
  std::optional<int> unread;  // when last looked at
  const auto look = [&] {
    const int now_unread = unread_in_pipe();
    const bool drained = unread && now_unread < *unread;
    unread = now_unread;
    if (now_unread <= 0) return Progress::kDone;
    return drained ? Progress::kMade : Progress::kNone;
  };
  const auto wait = [&](Clock::time_point until) {
    // No events asked for: the wait ends early only when the reader has gone.
    short revents = 0;
    if (calls_.wait(fd_.get(), 0, next_check(time_, until, drain_check()), &revents) ==
            WaitResult::kReady &&
        (revents & POLLERR)) {
      return Progress::kFailed;
    }
    return Progress::kNone;
  };
  switch (wait_for_progress(time_, deadline_, look, wait)) {
    case ProgressEnd::kDone:
      break;
    case ProgressEnd::kStalled:
      last_fault_ = classify_port_fault(kind_, PortOperation::kDeadline, 0);
      return last_fault_;
    case ProgressEnd::kFailed:
      last_fault_ = classify_port_fault(kind_, PortOperation::kWrite, EPIPE);
      return last_fault_;
  }
  last_unread_ = 0;
  faulted_ = false;
  return std::nullopt;
}

}  // namespace kestravo
