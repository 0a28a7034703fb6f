#include "printer/local_ports.h"

// Notes on the Linux printer drivers and O_NONBLOCK:
// - The parallel driver (lp) at open skips its optional "abort open on
//   error" status check when O_NONBLOCK is given, so an off-line printer can
//   be opened; at write it then reports out of paper (ENOSPC) and off line or
//   fault (EIO) at once instead of waiting for the printer, and returns
//   EAGAIN when the printer is merely busy. It has no poll method, so poll(2)
//   says "writable" at once even when the next write would be refused; the
//   write loop below notices that and sleeps between tries instead of
//   spinning.
// - The USB printer driver (usblp) returns EAGAIN while its transfer is still
//   in flight and reports writability through poll when it completes. A
//   printer that is out of paper or off line just stops completing
//   transfers, so the deadline ends the wait and LPGETSTATUS names the cause.
//   Closing the device cancels a transfer still in flight, so close() first
//   waits (up to the deadline) for the last one to finish.
// - This port never issues LPABORT or LPABORTOPEN. Those ioctls set flags in
//   the driver's per-device state, which outlives close() and would change
//   how every later program sees the printer; O_NONBLOCK, in contrast,
//   belongs to this open file only and leaves nothing behind.

#include <fcntl.h>
#include <linux/lp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "base/fd_wait.h"
#include "base/unique_fd.h"
#include "printer/port_faults.h"

namespace kestravo {

namespace {

using std::chrono::milliseconds;

// Sleeps between tries when poll says writable but the write is refused all
// the same (a driver without a poll method): from the first to the last step,
// doubling.
constexpr milliseconds kFirstRetrySleep{5};
constexpr milliseconds kLastRetrySleep{100};

class FdPort final : public Port {
 public:
  enum class Mode { kDevice, kFile };

  FdPort(std::string path, Mode mode, milliseconds deadline)
      : path_(std::move(path)), mode_(mode), deadline_(deadline) {}
  ~FdPort() override { close(); }

  std::optional<ErrorCode> open() override;
  bool is_open() const override { return static_cast<bool>(fd_); }
  WriteResult write(std::string_view bytes) override;
  void close() override;

 private:
  std::optional<ErrorCode> fail_open(int error_number);
  // The status byte of a printer node, when the driver answers LPGETSTATUS.
  std::optional<std::uint8_t> printer_status() const;
  // Waits until the descriptor may take bytes or `until` has passed.
  void wait_writable(Clock::time_point until, int refusals);
  // Bytes still unread in the FIFO's pipe buffer.
  std::size_t unread_in_pipe() const;
  // Hands the bytes over; `owed` says they are bytes that an earlier reader
  // of the FIFO left unread, sent ahead of the caller's.
  WriteResult write_all(std::string_view bytes, bool owed);
  // Keeps the last bytes a FIFO took, as many as its pipe can hold.
  void remember_written(std::string_view bytes);

  std::string path_;
  Mode mode_;
  milliseconds deadline_;
  UniqueFd fd_;
  TargetKind kind_ = TargetKind::kOther;
  std::optional<termios> saved_terminal_;
  bool last_write_failed_ = false;
  // FIFO only: the bytes the pipe may still hold, the latest last; and the
  // bytes of earlier writes that a reader who went away left unread in it,
  // which the next write sends first, to the next reader.
  std::string in_pipe_;
  std::string owed_;
};

std::optional<ErrorCode> FdPort::fail_open(int error_number) {
  fd_.reset();
  saved_terminal_.reset();
  return classify_port_fault(kind_, PortOperation::kOpen, error_number);
}

std::optional<ErrorCode> FdPort::open() {
  if (fd_) return std::nullopt;
  kind_ = TargetKind::kOther;
  last_write_failed_ = false;
  in_pipe_.clear();
  // A path with a NUL in it would name a different file.
  if (path_.find('\0') != std::string::npos) return fail_open(ENOENT);
  // O_NONBLOCK: the FIFO open fails at once without a reader instead of
  // waiting for one, a serial line does not wait for carrier, and writes
  // wait in poll under the deadline (see the notes at the top).
  int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  if (mode_ == Mode::kFile) flags |= O_CREAT | O_TRUNC;
  fd_.reset(::open(path_.c_str(), flags, 0666));
  if (!fd_) return fail_open(errno);
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) return fail_open(errno);
  kind_ = target_kind_of(status);
  // A device path that names a regular file: it is never created here, but
  // what is found there is replaced. Truncating the open file, not the path,
  // leaves no window in which it could be swapped for a device.
  if (mode_ == Mode::kDevice && kind_ == TargetKind::kRegularFile &&
      ::ftruncate(fd_.get(), 0) != 0) {
    return fail_open(errno);
  }
  if (::isatty(fd_.get())) {
    // A serial printer: 8 data bits, no parity, no translation of any byte.
    termios settings{};
    if (::tcgetattr(fd_.get(), &settings) != 0) return fail_open(errno);
    saved_terminal_ = settings;
    ::cfmakeraw(&settings);
    if (::tcsetattr(fd_.get(), TCSANOW, &settings) != 0) return fail_open(errno);
  }
  return std::nullopt;
}

std::optional<std::uint8_t> FdPort::printer_status() const {
  if (kind_ != TargetKind::kPrinterDevice) return std::nullopt;
  int status = 0;  // the drivers store an int
  if (::ioctl(fd_.get(), LPGETSTATUS, &status) != 0) return std::nullopt;
  return static_cast<std::uint8_t>(status);
}

void FdPort::wait_writable(Clock::time_point until, int refusals) {
  const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
  if (left <= milliseconds::zero()) return;
  if (refusals > 1) {
    // poll said writable last time and the write was refused all the same:
    // sleep instead of asking poll, which would answer at once again.
    const milliseconds step =
        std::min(kFirstRetrySleep * (1 << std::min(refusals - 2, 8)), kLastRetrySleep);
    std::this_thread::sleep_for(std::min(step, left));
    return;
  }
  wait_for_fd(fd_.get(), POLLOUT, until);
}

std::size_t FdPort::unread_in_pipe() const {
  int unread = 0;
  if (::ioctl(fd_.get(), FIONREAD, &unread) != 0 || unread < 0) return 0;
  return static_cast<std::size_t>(unread);
}

void FdPort::remember_written(std::string_view bytes) {
  in_pipe_.append(bytes);
  const int capacity = ::fcntl(fd_.get(), F_GETPIPE_SZ);
  if (capacity > 0 && in_pipe_.size() > static_cast<std::size_t>(capacity)) {
    in_pipe_.erase(0, in_pipe_.size() - static_cast<std::size_t>(capacity));
  }
}

WriteResult FdPort::write(std::string_view bytes) {
  if (!fd_) return {0, ErrorCode::kDeviceUnavailable};
  if (!owed_.empty()) {
    const std::string owed = std::exchange(owed_, {});
    const WriteResult sent = write_all(owed, /*owed=*/true);
    if (sent.fault) {
      // Still open (not a reader gone again): the rest is still owed.
      if (is_open()) owed_ = owed.substr(sent.accepted);
      return {0, sent.fault};
    }
  }
  return write_all(bytes, /*owed=*/false);
}

WriteResult FdPort::write_all(std::string_view bytes, bool owed) {
  last_write_failed_ = true;
  std::size_t done = 0;
  Clock::time_point last_progress = Clock::now();
  int refusals = 0;  // writes refused with EAGAIN since the last progress
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      if (kind_ == TargetKind::kFifo)
        remember_written(bytes.substr(done, static_cast<std::size_t>(n)));
      done += static_cast<std::size_t>(n);
      last_progress = Clock::now();
      refusals = 0;
      continue;
    }
    const int error_number = n < 0 ? errno : EAGAIN;  // 0 taken: no room yet
    if (error_number == EINTR) continue;
    if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
      const Clock::time_point until = last_progress + deadline_;
      if (Clock::now() >= until) {
        return {done, classify_port_fault(kind_, PortOperation::kDeadline, 0, printer_status())};
      }
      wait_writable(until, ++refusals);
      continue;
    }
    const ErrorCode code =
        classify_port_fault(kind_, PortOperation::kWrite, error_number,
                            error_number == EIO ? printer_status() : std::nullopt);
    if (error_number == EPIPE) {
      if (kind_ == TargetKind::kFifo) {
        // What the old reader never read goes to the next one: of this
        // write, by counting it as not accepted (the caller sends it again);
        // of earlier writes, which their callers count as sent, by sending
        // it ahead of the next write.
        const std::size_t unread = std::min(unread_in_pipe(), in_pipe_.size());
        const std::string lost = in_pipe_.substr(in_pipe_.size() - unread);
        if (owed) {
          owed_ = lost + std::string(bytes.substr(done));
        } else {
          const std::size_t of_this_write = std::min(unread, done);
          owed_ = lost.substr(0, unread - of_this_write);
          done -= of_this_write;
        }
        in_pipe_.clear();
      }
      close();
    }
    return {done, code};
  }
  last_write_failed_ = false;
  return {done, std::nullopt};
}

void FdPort::close() {
  if (!fd_) return;
  if (kind_ == TargetKind::kPrinterDevice && !last_write_failed_) {
    // Let the USB printer driver finish its last transfer (see the notes).
    wait_for_fd(fd_.get(), POLLOUT, Clock::now() + deadline_);
  }
  if (saved_terminal_) {
    // The old settings may frame bytes differently (7 bits, parity): let the
    // line send what it holds first. Not with tcdrain, which a printer that
    // holds the line with flow control would keep waiting for ever.
    const Clock::time_point until = Clock::now() + deadline_;
    int queued = 0;
    while (!last_write_failed_ && ::ioctl(fd_.get(), TIOCOUTQ, &queued) == 0 && queued > 0 &&
           Clock::now() < until) {
      std::this_thread::sleep_for(kFirstRetrySleep);
    }
    ::tcsetattr(fd_.get(), TCSANOW, &*saved_terminal_);
  }
  saved_terminal_.reset();
  fd_.reset();
}

}  // namespace

std::unique_ptr<Port> make_device_port(std::string path, const PortSettings& settings) {
  return std::make_unique<FdPort>(std::move(path), FdPort::Mode::kDevice, settings.deadline);
}

std::unique_ptr<Port> make_file_port(std::string path, const PortSettings& settings) {
  return std::make_unique<FdPort>(std::move(path), FdPort::Mode::kFile, settings.deadline);
}

}  // namespace kestravo
