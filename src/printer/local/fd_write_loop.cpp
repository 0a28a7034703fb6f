// The device and file port's write loop: the bytes handed over in as many
// writes as it takes, waiting for room under the deadline, which starts
// again whenever the printer makes progress.
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "printer/local/fd_port.h"

namespace kestravo {

namespace {

// The last, longest sleep between tries when poll says writable but the
// write is refused all the same; from kFirstRetrySleep on, doubling.
constexpr std::chrono::milliseconds kLastRetrySleep{100};
// The longest statement whose pieces are joined into one buffer for its write.
constexpr std::size_t kJoinedLimit = 4096;

}  // namespace

WriteResult FdPort::write(std::string_view bytes) {
  return write_pieces(std::span<const std::string_view>(&bytes, 1));
}

WriteResult FdPort::write_pieces(std::span<const std::string_view> pieces) {
  if (const std::optional<ErrorCode> fault = reopen_if_gone()) return {0, fault};
  if (!fd_) return {0, ErrorCode::kDeviceUnavailable};
  if (!owed_.empty()) {
    const std::string_view owed = owed_.bytes();
    const WriteResult sent = write_all(std::span<const std::string_view>(&owed, 1));
    owed_.sent(sent.accepted);
    if (sent.fault) return {0, sent.fault};
  }
  return write_all(pieces);
}

Progress FdPort::wait_for_room(Clock::time_point until, int refusals) {
  if (kind_ == TargetKind::kFifo) {
    // A pipe has room again only when its reader has emptied a whole page;
    // a slow reader drains it long before that, which counts as progress.
    // (poll on a pipe tells the truth, so no write is refused after it.)
    calls_.wait(fd_.get(), POLLOUT, next_check(time_, until, drain_check()), nullptr);
    const int unread = unread_in_pipe();
    const bool drained = unread < last_unread_;
    last_unread_ = unread;
    return drained ? Progress::kMade : Progress::kNone;
  }
  if (serial_line_) return wait_for_serial_room(until);
  if (refusals > 1) {
    // poll said writable last time and the write was refused all the same:
    // sleep instead of asking poll, which would answer at once again.
    const auto left = std::chrono::ceil<milliseconds>(until - time_.now());
    const milliseconds step =
        std::min(kFirstRetrySleep * (1 << std::min(refusals - 2, 8)), kLastRetrySleep);
    if (left > milliseconds::zero()) time_.sleep_until(time_.now() + std::min(step, left));
    return Progress::kNone;
  }
  short revents = 0;
  if (calls_.wait(fd_.get(), POLLOUT, until, &revents) != WaitResult::kReady) {
    return Progress::kNone;
  }
  if (kind_ == TargetKind::kPrinterDevice && !ledger_.settled() && (revents & POLLOUT)) {
    // Writable, and the printer answering: the last transfer arrived.
    // Writable without an answer: perhaps it was cancelled by an unplug that
    // the driver has not yet learnt of; the ledger keeps it in doubt.
    const bool answered = confirms_transfer(revents);
    ledger_.ended(answered);
    if (answered) return Progress::kMade;
  }
  return Progress::kNone;
}

WriteResult FdPort::write_all(std::span<const std::string_view> pieces) {
  faulted_ = true;
  std::size_t total = 0;
  for (const std::string_view piece : pieces) total += piece.size();
  // The pieces not yet written whole, as writev takes them. A short
  // statement of several pieces goes as one: the kernel takes one buffer
  // faster than the same bytes in several (about 0.4 us a write less for
  // the large flag's statements, traced). A long piece is never copied.
  std::vector<iovec> rest;
  std::array<char, kJoinedLimit> joined;
  if (pieces.size() > 1 && total <= joined.size()) {
    char* end = joined.data();
    for (const std::string_view piece : pieces) end = std::copy(piece.begin(), piece.end(), end);
    if (total > 0) rest.push_back({joined.data(), total});
  } else {
    rest.reserve(pieces.size());
    for (const std::string_view piece : pieces) {
      if (!piece.empty()) rest.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
  }
  std::size_t first = 0;  // the first entry of `rest` not yet written whole
  std::size_t done = 0;
  int refusals = 0;     // writes refused with EAGAIN since the last one accepted
  int write_error = 0;  // the errno of a write that failed otherwise
  // Writes until the driver refuses more: progress when it took bytes (for
  // the USB driver, when that ended a transfer that had been in flight).
  const auto write_more = [&] {
    bool progress = false;
    while (done < total) {
      const std::size_t count = std::min<std::size_t>(rest.size() - first, IOV_MAX);
      const ssize_t n = calls_.writev(fd_.get(), rest.data() + first, static_cast<int>(count));
      if (n <= 0) {
        const int error_number = n < 0 ? errno : EAGAIN;  // 0 taken: no room yet
        if (error_number == EINTR) continue;
        if (error_number == EAGAIN || error_number == EWOULDBLOCK) break;
        write_error = error_number;
        return Progress::kFailed;
      }
      auto taken = static_cast<std::size_t>(n);
      if (usb_) {
        // The driver took a new transfer, so the one before has ended; the
        // last transfer of these bytes is in flight. (The parallel driver's
        // write returns once the bytes went out of the port: taken at once.)
        if (ledger_.accepted(taken)) progress = true;
      } else {
        if (kind_ == TargetKind::kFifo) last_unread_ = unread_in_pipe();
        progress = true;
      }
      if (serial_line_) {
        // Taken into the kernel's queue, not yet sent down the line.
        serial_taken_ += taken;
        look_at_serial_line();
      }
      done += taken;
      while (taken > 0) {
        iovec& piece = rest[first];
        const std::size_t step = std::min(taken, piece.iov_len);
        if (kind_ == TargetKind::kFifo) {
          keep_fifo_tail(std::string_view(static_cast<const char*>(piece.iov_base), step));
        }
        piece.iov_base = static_cast<char*>(piece.iov_base) + step;
        piece.iov_len -= step;
        taken -= step;
        if (piece.iov_len == 0) ++first;
      }
      refusals = 0;
    }
    if (done == total) return Progress::kDone;
    return progress ? Progress::kMade : Progress::kNone;
  };
  const auto wait = [&](Clock::time_point until) { return wait_for_room(until, ++refusals); };

  switch (wait_for_progress(time_, deadline_, write_more, wait)) {
    case ProgressEnd::kDone:
      faulted_ = false;
      return {done, std::nullopt};
    case ProgressEnd::kStalled: {
      const ErrorCode code =
          classify_port_fault(kind_, PortOperation::kDeadline, 0, printer_status());
      last_fault_ = code;
      if (mode_ == Mode::kDevice && is_device(kind_) && !path_names_open_node()) {
        return lose_device(code, done);
      }
      return {done, code};
    }
    case ProgressEnd::kFailed:
      break;
  }
  const std::optional<std::uint8_t> status = write_error == EIO ? printer_status() : std::nullopt;
  // EIO from a printer that no longer answers its status is the USB
  // printer going away: the driver failed to start the transfer before it
  // learnt of the unplug (see the notes). It is that, not a device error.
  const bool going_away =
      write_error == EIO && kind_ == TargetKind::kPrinterDevice && !status.has_value();
  const ErrorCode code =
      classify_port_fault(kind_, PortOperation::kWrite, going_away ? ENODEV : write_error, status);
  last_fault_ = code;
  // A serial line hung up (carrier lost, or hung up by the system): the
  // descriptor is dead, and the retry opens the line again.
  const bool hung_up = serial_line_ && write_error == EIO;
  if (write_error == ENODEV || going_away || hung_up ||
      (mode_ == Mode::kDevice && is_device(kind_) && !path_names_open_node())) {
    return lose_device(code, done);
  }
  // Everything else leaves the device open for the retry. A FIFO whose
  // reader went away (EPIPE) too: the bytes it left unread stay in the
  // pipe, and a new reader, whenever it opens, reads them first. Should the
  // FIFO be replaced meanwhile, the retry sends them to the new one.
  return {done, code};
}

}  // namespace kestravo
