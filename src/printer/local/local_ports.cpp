#include "printer/local/local_ports.h"

// How the Linux printer drivers behave under O_NONBLOCK, measured on the
// drivers themselves, is written down in docs/printer-drivers.md; the
// port's rules rest on it. This file opens the port and lets it go; the
// port's other parts are named in fd_port.h.

#include <fcntl.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/report_text.h"
#include "printer/local/fd_port.h"

namespace kestravo {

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
  usb_ = false;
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
  usb_ = kind_ == TargetKind::kPrinterDevice && major(status.st_rdev) == USB_CHAR_MAJOR;
  if (::isatty(fd_.get())) {
    // A serial printer: its line as stty set it, no translation of any byte.
    serial_line_ = SerialLine::take(fd_.get());
    if (!serial_line_) return fail_open(errno);
    serial_ = true;
    serial_taken_ = 0;
    serial_unsent_ = 0;
    serial_queued_ = 0;
  }
  gone_.reset();
  ledger_.forget();
  fifo_tail_.clear();
  problem_.clear();
  last_unread_ = kind_ == TargetKind::kFifo ? unread_in_pipe() : 0;
  return std::nullopt;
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
  gone_ = code;
  last_fault_ = code;
  release();
  return {done, code};
}

std::optional<ErrorCode> FdPort::finish() {
  // Never opened, or let go by close(): nothing to wait for.
  if (!fd_ && !gone_ && owed_.empty()) return std::nullopt;
  // A retry opens a device that went away again (or a FIFO made anew).
  if (const std::optional<ErrorCode> fault = write_pieces({}).fault) return fault;
  if (serial_line_) return wait_serial_sent();
  if (kind_ == TargetKind::kPrinterDevice) return wait_confirmed();
  if (kind_ == TargetKind::kFifo) return wait_drained();
  return std::nullopt;
}

void FdPort::release() {
  if (!fd_) return;
  if (serial_line_) {
    // The old settings process output (an LF sent as CR LF): let the line
    // send what it holds first. Not with tcdrain, which a printer that holds
    // the line with flow control would keep waiting for ever.
    const Clock::time_point until = time_.now() + deadline_;
    int queued = 0;
    while (!faulted_ && calls_.ioctl_int(fd_.get(), TIOCOUTQ, queued) == 0 && queued > 0 &&
           time_.now() < until) {
      time_.sleep_until(time_.now() + kFirstRetrySleep);
    }
    serial_line_->restore(fd_.get());
  }
  serial_line_.reset();
  fd_.reset();
}

void FdPort::close() {
  release();
  // The job is over: nothing is in doubt or owed any more.
  ledger_.forget();
  serial_ = false;
  serial_taken_ = 0;
  serial_unsent_ = 0;
  owed_.clear();
  fifo_tail_.clear();
  gone_.reset();
  faulted_ = false;
}

std::unique_ptr<Port> make_device_port(std::string path, const PortSettings& settings,
                                       DeviceCalls& calls) {
  return std::make_unique<FdPort>(std::move(path), FdPort::Mode::kDevice, settings.deadline, calls,
                                  *settings.time);
}

std::unique_ptr<Port> make_device_port(std::string path, const PortSettings& settings) {
  return make_device_port(std::move(path), settings, system_device_calls());
}

std::unique_ptr<Port> make_file_port(std::string path, const PortSettings& settings) {
  return std::make_unique<FdPort>(std::move(path), FdPort::Mode::kFile, settings.deadline,
                                  system_device_calls(), *settings.time);
}

}  // namespace kestravo
