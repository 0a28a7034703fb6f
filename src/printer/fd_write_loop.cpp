// The write loop of the device and file port: every byte handed over, the
// waits for room under the deadline, and what a printer device's driver has
// taken without confirming.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "printer/fd_port.h"

namespace kestravo {

using std::chrono::milliseconds;

WriteResult FdPort::write(std::string_view bytes) {
  if (const std::optional<ErrorCode> fault = reopen_if_gone()) return {0, fault};
  if (!fd_) return {0, ErrorCode::kDeviceUnavailable};
  if (!owed_.empty()) {
    const std::string owed = std::exchange(owed_, {});
    const WriteResult sent = write_all(owed);
    if (sent.fault) {
      owed_ += owed.substr(sent.accepted);
      return {0, sent.fault};
    }
  }
  return write_all(bytes);
}

void FdPort::wait_for_room(Clock::time_point until, int refusals,
                           Clock::time_point* last_progress) {
  if (kind_ == TargetKind::kFifo) {
    // A pipe has room again only when its reader has emptied a whole page;
    // a slow reader drains it long before that, which counts as progress.
    // (poll on a pipe tells the truth, so no write is refused after it.)
    const Clock::time_point wake = std::min(until, Clock::now() + drain_sample());
    calls_.wait(fd_.get(), POLLOUT, wake, nullptr);
    const int unread = unread_in_pipe();
    if (unread < last_unread_) *last_progress = Clock::now();
    last_unread_ = unread;
    return;
  }
  if (refusals > 1) {
    // poll said writable last time and the write was refused all the same:
    // sleep instead of asking poll, which would answer at once again.
    const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
    const milliseconds step =
        std::min(kFirstRetrySleep * (1 << std::min(refusals - 2, 8)), kLastRetrySleep);
    if (left > milliseconds::zero()) std::this_thread::sleep_for(std::min(step, left));
    return;
  }
  short revents = 0;
  if (calls_.wait(fd_.get(), POLLOUT, until, &revents) != WaitResult::kReady) return;
  if (kind_ == TargetKind::kPrinterDevice && !unconfirmed_.empty() && (revents & POLLOUT)) {
    if (confirms_transfer(revents)) {
      // The driver's last transfer has completed: those bytes are printed
      // once the next write is accepted.
      printer_silent_ = false;
      *last_progress = Clock::now();
    } else {
      // Writable, yet the printer does not answer: perhaps the transfer was
      // cancelled by an unplug that the driver has not yet learnt of (see
      // the notes). Until the printer answers again, accepted writes do
      // not confirm what went before.
      printer_silent_ = true;
    }
  }
}

WriteResult FdPort::write_all(std::string_view bytes) {
  faulted_ = true;
  unconfirmed_of_call_ = 0;
  std::size_t done = 0;
  Clock::time_point last_progress = Clock::now();
  int refusals = 0;  // writes refused with EAGAIN since the last progress
  while (done < bytes.size()) {
    const ssize_t n = calls_.write(fd_.get(), bytes.substr(done));
    if (n > 0) {
      const auto taken = static_cast<std::size_t>(n);
      bool progress = true;
      if (kind_ == TargetKind::kPrinterDevice) {
        // The driver took a new transfer, so the one before has completed;
        // the last transfer of these bytes is in flight.
        const std::size_t in_flight = std::min(taken, kUsbTransferSize);
        progress = !unconfirmed_.empty() || taken > in_flight;
        if (printer_silent_) {
          // Measured: in the moment after an unplug the driver still
          // accepted a write after a transfer it had cancelled.
          unconfirmed_ += bytes.substr(done + taken - in_flight, in_flight);
          unconfirmed_of_call_ += in_flight;
        } else {
          unconfirmed_ = bytes.substr(done + taken - in_flight, in_flight);
          unconfirmed_of_call_ = in_flight;
        }
      } else if (kind_ == TargetKind::kFifo) {
        last_unread_ = unread_in_pipe();
        keep_fifo_tail(bytes.substr(done, taken));
      }
      done += taken;
      if (progress) last_progress = Clock::now();
      refusals = 0;
      continue;
    }
    const int error_number = n < 0 ? errno : EAGAIN;  // 0 taken: no room yet
    if (error_number == EINTR) continue;
    if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
      const Clock::time_point until = last_progress + deadline_;
      if (Clock::now() >= until) {
        const ErrorCode code =
            classify_port_fault(kind_, PortOperation::kDeadline, 0, printer_status());
        last_fault_ = code;
        if (mode_ == Mode::kDevice && is_device(kind_) && !path_names_open_node()) {
          return lose_device(code, done);
        }
        return {done, code};
      }
      wait_for_room(until, ++refusals, &last_progress);
      continue;
    }
    const std::optional<std::uint8_t> status =
        error_number == EIO ? printer_status() : std::nullopt;
    // EIO from a printer that no longer answers its status is the USB
    // printer going away: the driver failed to start the transfer before it
    // learnt of the unplug (see the notes in local_ports.cpp). It is that,
    // not a device error.
    const bool going_away =
        error_number == EIO && kind_ == TargetKind::kPrinterDevice && !status.has_value();
    const ErrorCode code = classify_port_fault(kind_, PortOperation::kWrite,
                                               going_away ? ENODEV : error_number, status);
    last_fault_ = code;
    if (error_number == ENODEV || going_away ||
        (mode_ == Mode::kDevice && is_device(kind_) && !path_names_open_node())) {
      return lose_device(code, done);
    }
    // Everything else leaves the device open for the retry. A FIFO whose
    // reader went away (EPIPE) too: the bytes it left unread stay in the
    // pipe, and a new reader, whenever it opens, reads them first. Should the
    // FIFO be replaced meanwhile, the retry sends them to the new one.
    return {done, code};
  }
  faulted_ = false;
  return {done, std::nullopt};
}

}  // namespace kestravo
