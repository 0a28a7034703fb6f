// A printer device's transfers confirmed: its status, and the end of the job
// waiting until the driver has confirmed the last transfer (the notes on
// unplugging are in docs/printer-drivers.md).
#include <linux/lp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "printer/local/fd_port.h"

namespace kestravo {

namespace {

// How long the end of the job watches a USB printer that does not answer
// its status for the hang-up of an unplug (a quarter of the deadline when
// that is shorter).
constexpr std::chrono::milliseconds kUnplugSettle{200};

}  // namespace

std::optional<std::uint8_t> FdPort::printer_status() {
  if (kind_ != TargetKind::kPrinterDevice) return std::nullopt;
  int status = 0;  // the drivers store an int
  if (calls_.ioctl_int(fd_.get(), LPGETSTATUS, status) != 0) return std::nullopt;
  return static_cast<std::uint8_t>(status);
}

bool FdPort::confirms_transfer(short revents) {
  return (revents & POLLOUT) && !(revents & (POLLHUP | POLLERR | POLLNVAL)) &&
         printer_status().has_value();
}

std::optional<ErrorCode> FdPort::wait_confirmed() {
  faulted_ = true;
  const Clock::time_point until = time_.now() + deadline_;
  while (!ledger_.settled()) {
    short revents = 0;
    if (calls_.wait(fd_.get(), POLLOUT, until, &revents) != WaitResult::kReady) {
      const ErrorCode code =
          classify_port_fault(kind_, PortOperation::kDeadline, 0, printer_status());
      last_fault_ = code;
      if (!path_names_open_node()) return lose_device(code, 0).fault;
      return code;
    }
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      return lose_device(classify_port_fault(kind_, PortOperation::kWrite, ENODEV), 0).fault;
    }
    if (confirms_transfer(revents)) {
      ledger_.ended(true);
    } else if (revents & POLLOUT) {
      // Writable, yet the printer does not answer: either it went away and
      // the driver has not yet learnt of it (the hang-up follows within
      // moments), or it is a printer that never answers its status. Never
      // decided by the status alone: a device that stays confirms.
      if (!stays_after_silent_end()) {
        return lose_device(classify_port_fault(kind_, PortOperation::kWrite, ENODEV), 0).fault;
      }
      ledger_.confirm_all();
    }
  }
  faulted_ = false;
  return std::nullopt;
}

bool FdPort::stays_after_silent_end() {
  // No events asked for: the wait ends early only at a hang-up or an error.
  const milliseconds settle = std::clamp(deadline_ / 4, milliseconds(1), kUnplugSettle);
  short revents = 0;
  const WaitResult waited = calls_.wait(fd_.get(), 0, time_.now() + settle, &revents);
  if (waited == WaitResult::kReady && (revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
  return path_names_open_node();
}

}  // namespace kestravo
