// The serial line's part of the device port: a byte that write(2) took sits
// in the kernel's queue, then in the UART's FIFO, and counts as printed only
// once it has left the line. The end of the job waits for that; a fault
// leaves the queue and the FIFO in doubt.
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "printer/local/fd_port.h"

namespace kestravo {

namespace {

// The kernel's tty layer says writable while it holds fewer bytes than this:
// above it the wait is poll's, below it a short sleep between looks.
constexpr int kTtyWakeupBytes = 256;
constexpr std::chrono::milliseconds kLongestLookSleep{40};
// How often a write waiting for room looks at the queue.
constexpr std::chrono::milliseconds kSerialLook{50};

}  // namespace

int FdPort::look_at_serial_line() {
  int queued = 0;
  if (calls_.ioctl_int(fd_.get(), TIOCOUTQ, queued) != 0) return errno == EIO ? -2 : -1;
  queued = std::max(queued, 0);
  // The UART's transmitter empty (its FIFO too): only the queue is unsent.
  // A line held by the printer (XOFF) stops the queue, not the FIFO.
  int line_status = 0;
  const bool uart_empty = calls_.ioctl_int(fd_.get(), TIOCSERGETLSR, line_status) == 0 &&
                          (line_status & TIOCSER_TEMT) != 0;
  serial_unsent_ = static_cast<std::uint64_t>(queued) + (uart_empty ? 0 : kUartFifo);
  serial_queued_ = queued;
  return queued;
}

Progress FdPort::wait_for_serial_room(Clock::time_point until) {
  // The kernel says writable only once its queue is short; meanwhile the
  // queue getting shorter is the printer taking bytes, and the queue is
  // looked at now and then, so that a fault finds what it held a moment
  // before (a hung-up line answers no more).
  const int before = serial_queued_;
  calls_.wait(fd_.get(), POLLOUT, next_check(time_, until, kSerialLook), nullptr);
  const int now = look_at_serial_line();
  return now >= 0 && now < before ? Progress::kMade : Progress::kNone;
}

std::uint64_t FdPort::serial_at_retry() {
  if (fd_ && serial_line_ && look_at_serial_line() >= 0) calls_.flush_output(fd_.get());
  return serial_in_doubt();
}

std::optional<ErrorCode> FdPort::wait_serial_sent() {
  faulted_ = true;
  int before = -1;
  int queued = 0;
  int sleeps = 0;
  // Progress: the queue getting shorter. Done: nothing left to send, or a
  // driver that cannot tell (no TIOCOUTQ): then there is nothing to wait for.
  const auto look = [&] {
    queued = look_at_serial_line();
    if (queued == -2) return Progress::kFailed;
    if (queued < 0 || serial_unsent_ == 0) return Progress::kDone;
    if (queued == 0 && serial_unsent_ == kUartFifo) {
      // A driver without TIOCSERGETLSR: an empty queue is all it can say.
      int line_status = 0;
      if (calls_.ioctl_int(fd_.get(), TIOCSERGETLSR, line_status) != 0) return Progress::kDone;
    }
    const bool progress = before >= 0 && queued < before;
    before = queued;
    if (progress) sleeps = 0;
    return progress ? Progress::kMade : Progress::kNone;
  };
  // A long queue: poll wakes once it is short (or at the next look). A
  // short one: a short sleep, longer each time the line sent nothing, never
  // past `until`.
  const auto wait = [&](Clock::time_point until) {
    if (queued >= kTtyWakeupBytes) {
      calls_.wait(fd_.get(), POLLOUT, next_check(time_, until, kSerialLook), nullptr);
    } else {
      const auto step =
          std::min(kFirstRetrySleep * (1 << std::min(sleeps++, 3)), kLongestLookSleep);
      time_.sleep_until(std::min(until, time_.now() + step));
    }
    return Progress::kNone;
  };
  switch (wait_for_progress(time_, deadline_, look, wait)) {
    case ProgressEnd::kDone:
      faulted_ = false;
      return std::nullopt;
    case ProgressEnd::kStalled: {
      // The printer holds the line (XOFF, CTS): not ready; the bytes stay
      // queued, in doubt.
      const ErrorCode code = classify_port_fault(kind_, PortOperation::kDeadline, 0, std::nullopt);
      last_fault_ = code;
      return code;
    }
    case ProgressEnd::kFailed:
      break;
  }
  // Hung up: the descriptor is dead, and the retry opens the line again.
  const ErrorCode code = classify_port_fault(kind_, PortOperation::kWrite, EIO, std::nullopt);
  return lose_device(code, 0).fault.value_or(code);
}

}  // namespace kestravo
