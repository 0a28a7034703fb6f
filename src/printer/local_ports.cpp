#include "printer/local_ports.h"

// Notes on the Linux printer drivers and O_NONBLOCK. What is marked
// "measured" was seen on the drivers themselves, in the test machine of
// tests/vm (Debian's kernel 6.1: usblp over dummy_hcd with the USB gadget's
// printer function as the printer, lp over QEMU's parallel port):
// - The parallel driver (lp) at open skips its optional "abort open on
//   error" status check when O_NONBLOCK is given, so an off-line printer can
//   be opened; at write it then reports out of paper (ENOSPC) and off line or
//   fault (EIO) at once instead of waiting for the printer, and returns
//   EAGAIN when the printer is merely busy (from the driver's source: QEMU's
//   parallel port always reports a printer on line, with paper and no
//   fault, so these could not be measured). It has no poll method, so
//   poll(2) says "writable" at once even when the next write would be
//   refused; the write loop (fd_write_loop.cpp) notices that and sleeps
//   between tries instead of spinning. Its write returns once the bytes went out of the
//   port, so they count as taken at once (measured: every write of the large
//   flag taken whole, no EAGAIN, poll writable at once).
// - The USB printer driver (usblp) copies at most one transfer (8192 bytes)
//   per write into a USB transfer and returns at once, presuming that the
//   transfer will complete; the next write returns EAGAIN while it is still
//   in flight, and poll(2) says writable when it has completed (measured).
//   A printer that is out of paper or off line just stops completing
//   transfers, so the deadline ends the wait and LPGETSTATUS names the
//   cause (measured: it answers while the transfer is stuck, with the
//   printer's own status byte: 0x38 paper empty, 0x08 not selected, 0x10
//   error, 0x18 all well). So the bytes of the last transfer are only taken,
//   not confirmed, until the next write is accepted, or poll says writable
//   (without POLLHUP) and the printer still answers LPGETSTATUS; progress
//   for the deadline is what was confirmed.
// - Unplugging a USB printer (what switching it off does) cancels the
//   transfer in flight: its bytes never reach the printer (measured). In the
//   moment before the driver learns of the unplug, the cancelled transfer
//   looks completed (poll says POLLOUT without POLLHUP), the next write
//   fails with EIO because the new transfer cannot be started, and
//   LPGETSTATUS fails (measured: without the status check above the port
//   lost that transfer, and the EIO showed as a device error, message B).
//   So EIO from a printer node that gives no status is the printer going
//   away. Yet in that moment the driver may still accept a write after the
//   cancelled transfer (measured in some runs: the cancelled transfer was
//   lost when that write counted as its confirmation): so once the status
//   did not answer, no accepted write confirms what went before until the
//   printer answers again. Once the driver has learnt of the unplug, the
//   open file answers ENODEV and poll says POLLHUP; the node vanishes, and a
//   printer plugged in again gets a new node (a new inode, perhaps the same
//   device number). The open file never works again,
//   so the port closes it and the retry opens the path anew. A transfer that
//   completed just before the unplug, before the port saw it confirmed,
//   cannot be told from a cancelled one: it is sent again, and the printer
//   gets it twice (measured with a slowed program: 290 bytes twice).
// - Closing the device cancels a transfer still in flight (measured: the last
//   16 bytes of the large flag lost when close came first), so the end of the
//   job (finish) waits until the driver has confirmed the last one.
// - This port never issues LPABORT or LPABORTOPEN. Those ioctls set flags in
//   the driver's per-device state, which outlives close() and would change
//   how every later program sees the printer; O_NONBLOCK, in contrast,
//   belongs to this open file only and leaves nothing behind.

#include <fcntl.h>
#include <linux/lp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "printer/device_calls.h"
#include "printer/fd_port.h"
#include "printer/port_faults.h"
#include "printer/report_text.h"

namespace kestravo {

using std::chrono::milliseconds;

namespace {

// The reason that a plain path which names no device nor FIFO gives.
std::string_view not_a_device_reason(const struct stat& found) {
  if (S_ISREG(found.st_mode))
    return "a regular file, not a printer (a file is printed to as file:PATH)";
  if (S_ISDIR(found.st_mode)) return "Is a directory";
  return "not a printer device nor a FIFO";
}

}  // namespace

std::optional<ErrorCode> FdPort::fail_open(int error_number, std::string_view reason) {
  fd_.reset();
  serial_line_.reset();
  problem_ = printable_for_report(mode_ == Mode::kFile ? "file:" + path_ : path_);
  problem_ += ": ";
  problem_ += reason.empty() ? std::string_view(std::strerror(error_number)) : reason;
  // A device that went away and is still away gives the same fault again.
  if (gone_) return gone_;
  return classify_port_fault(kind_, PortOperation::kOpen, error_number);
}

std::optional<ErrorCode> FdPort::open() {
  if (fd_) return std::nullopt;
  kind_ = TargetKind::kOther;
  faulted_ = false;
  // A path with a NUL in it would name a different file.
  if (path_.find('\0') != std::string::npos) return fail_open(ENOENT);
  // O_NONBLOCK: the FIFO open fails at once without a reader instead of
  // waiting for one, a serial line does not wait for carrier, and writes
  // wait in poll under the deadline (see the notes at the top).
  const int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  struct stat status {};
  if (mode_ == Mode::kFile) {
    fd_.reset(calls_.open(path_, flags | O_CREAT | O_TRUNC, 0666));
    if (!fd_) return fail_open(errno);
    if (calls_.fstat(fd_.get(), status) != 0) return fail_open(errno);
  } else {
    // A plain path must name a device or a FIFO. What it names is looked at
    // through a descriptor that cannot write, so that a regular file (a
    // forgotten file: prefix) is never opened for writing, let alone
    // truncated; a directory, a socket or a missing node is refused too.
    UniqueFd probe(calls_.open(path_, O_PATH | O_CLOEXEC, 0));
    if (!probe) return fail_open(errno);
    struct stat found {};
    if (calls_.fstat(probe.get(), found) != 0) return fail_open(errno);
    if (!S_ISCHR(found.st_mode) && !S_ISFIFO(found.st_mode)) {
      return fail_open(ENXIO, not_a_device_reason(found));
    }
    fd_.reset(calls_.open(path_, flags, 0));
    if (!fd_) {
      const int error_number = errno;
      // A FIFO that nobody reads refuses a writer with ENXIO.
      if (S_ISFIFO(found.st_mode) && error_number == ENXIO) {
        return fail_open(error_number, "no program reads this FIFO");
      }
      return fail_open(error_number);
    }
    if (calls_.fstat(fd_.get(), status) != 0) return fail_open(errno);
    // Swapped for something else in between: given up before any write.
    if (status.st_dev != found.st_dev || status.st_ino != found.st_ino) {
      return fail_open(ENXIO, "replaced by another file while it was opened");
    }
  }
  kind_ = target_kind_of(status);
  node_ = {status.st_dev, status.st_ino, status.st_rdev};
  if (::isatty(fd_.get())) {
    // A serial printer: its line as stty set it, no translation of any byte.
    serial_line_ = SerialLine::take(fd_.get());
    if (!serial_line_) return fail_open(errno);
  }
  gone_.reset();
  problem_.clear();
  unconfirmed_.clear();
  printer_silent_ = false;
  fifo_tail_.clear();
  last_unread_ = kind_ == TargetKind::kFifo ? unread_in_pipe() : 0;
  return std::nullopt;
}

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

bool FdPort::path_names_open_node() {
  struct stat now {};
  if (calls_.stat(path_, now) != 0) return false;
  return now.st_dev == node_.dev && now.st_ino == node_.ino && now.st_rdev == node_.rdev;
}

std::optional<ErrorCode> FdPort::reopen_if_gone() {
  if (fd_ && faulted_ && mode_ == Mode::kDevice && is_device(kind_) && !path_names_open_node()) {
    lose_device(last_fault_.value_or(ErrorCode::kDeviceTimeout), 0);
  }
  if (fd_ && faulted_ && kind_ == TargetKind::kFifo && !path_names_open_node()) {
    leave_replaced_fifo();
  }
  if (!fd_ && (gone_ || !owed_.empty())) return open();
  return std::nullopt;
}

WriteResult FdPort::lose_device(ErrorCode code, std::size_t done) {
  const std::size_t of_call = std::min(unconfirmed_of_call_, done);
  owed_ = unconfirmed_.substr(0, unconfirmed_.size() - of_call) + owed_;
  unconfirmed_.clear();
  unconfirmed_of_call_ = 0;
  gone_ = code;
  last_fault_ = code;
  release();
  return {done - of_call, code};
}

std::optional<ErrorCode> FdPort::finish() {
  // Never opened, or let go by close(): nothing to wait for.
  if (!fd_ && !gone_ && owed_.empty()) return std::nullopt;
  // A retry opens a device that went away again and sends what it owes.
  if (const std::optional<ErrorCode> fault = write({}).fault) return fault;
  if (kind_ == TargetKind::kPrinterDevice) return wait_confirmed();
  if (kind_ == TargetKind::kFifo) return wait_drained();
  return std::nullopt;
}

std::optional<ErrorCode> FdPort::wait_confirmed() {
  faulted_ = true;
  const Clock::time_point until = Clock::now() + deadline_;
  while (!unconfirmed_.empty()) {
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
      unconfirmed_.clear();
    } else if (revents & POLLOUT) {
      // Writable, yet the printer no longer answers: the transfer was
      // cancelled by the printer going away.
      return lose_device(classify_port_fault(kind_, PortOperation::kWrite, ENODEV), 0).fault;
    }
  }
  faulted_ = false;
  return std::nullopt;
}

void FdPort::release() {
  if (!fd_) return;
  if (serial_line_) {
    // The old settings process output (an LF sent as CR LF): let the line
    // send what it holds first. Not with tcdrain, which a printer that holds
    // the line with flow control would keep waiting for ever.
    const Clock::time_point until = Clock::now() + deadline_;
    int queued = 0;
    while (!faulted_ && calls_.ioctl_int(fd_.get(), TIOCOUTQ, queued) == 0 && queued > 0 &&
           Clock::now() < until) {
      std::this_thread::sleep_for(kFirstRetrySleep);
    }
    serial_line_->restore(fd_.get());
  }
  serial_line_.reset();
  fd_.reset();
}

void FdPort::close() {
  release();
  // The job is over: nothing is owed any more.
  unconfirmed_.clear();
  owed_.clear();
  fifo_tail_.clear();
  gone_.reset();
  faulted_ = false;
}

std::unique_ptr<Port> make_device_port(std::string path, const PortSettings& settings,
                                       DeviceCalls& calls) {
  return std::make_unique<FdPort>(std::move(path), FdPort::Mode::kDevice, settings.deadline, calls);
}

std::unique_ptr<Port> make_device_port(std::string path, const PortSettings& settings) {
  return make_device_port(std::move(path), settings, system_device_calls());
}

std::unique_ptr<Port> make_file_port(std::string path, const PortSettings& settings) {
  return std::make_unique<FdPort>(std::move(path), FdPort::Mode::kFile, settings.deadline,
                                  system_device_calls());
}

}  // namespace kestravo
