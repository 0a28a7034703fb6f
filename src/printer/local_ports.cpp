#include "printer/local_ports.h"

// How the Linux printer drivers behave under O_NONBLOCK, measured on the
// drivers themselves, is written down in docs/printer-drivers.md; the
// port's rules below rest on it.

#include <fcntl.h>
#include <linux/lp.h>
#include <linux/major.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "printer/device_calls.h"
#include "printer/port_faults.h"
#include "printer/report_text.h"
#include "printer/usb_ledger.h"

namespace kestravo {

namespace {

using std::chrono::milliseconds;

// Sleeps between tries when poll says writable but the write is refused all
// the same (a driver without a poll method): from the first to the last step,
// doubling.
constexpr milliseconds kFirstRetrySleep{5};
constexpr milliseconds kLastRetrySleep{100};
// How often a wait on a FIFO looks whether its reader is still draining the
// pipe (a quarter of the deadline when that is shorter).
constexpr milliseconds kDrainSample{100};
// How long the end of the job watches a USB printer that does not answer
// its status for the hang-up of an unplug (a quarter of the deadline when
// that is shorter).
constexpr milliseconds kUnplugSettle{200};
// What a pipe holds at most (the system's default limit for unprivileged
// users), when the pipe cannot say.
constexpr int kLargestPipe = 1 << 20;

bool is_device(TargetKind kind) {
  return kind == TargetKind::kPrinterDevice || kind == TargetKind::kCharDevice;
}

class FdPort final : public Port {
 public:
  enum class Mode { kDevice, kFile };

  FdPort(std::string path, Mode mode, milliseconds deadline, DeviceCalls& calls)
      : path_(std::move(path)), mode_(mode), deadline_(deadline), calls_(calls) {}
  ~FdPort() override { close(); }

  std::optional<ErrorCode> open() override;
  bool is_open() const override { return static_cast<bool>(fd_); }
  WriteResult write(std::string_view bytes) override;
  WriteResult write_pieces(std::span<const std::string_view> pieces) override;
  std::optional<ErrorCode> finish() override;
  void close() override;
  Continuation continuation() const override {
    return mode_ == Mode::kDevice && is_device(kind_) ? Continuation::kAtLine
                                                      : Continuation::kExact;
  }
  std::uint64_t unconfirmed() const override { return ledger_.in_doubt(); }
  std::uint64_t unconfirmed_at_retry() override {
    // Still open and in place (a stall): the driver delivers its transfer
    // when the printer takes bytes again. Gone: an unplug cancelled it.
    if (fd_ && !gone_ && mode_ == Mode::kDevice && is_device(kind_) && path_names_open_node()) {
      return 0;
    }
    return ledger_.in_doubt();
  }
  std::string final_problem() const override { return problem_; }

 private:
  struct Node {
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
  };

  // A failed open: the descriptor let go, and the cause kept for the line
  // after the screen (the system's reason, or `reason` when it is given).
  std::optional<ErrorCode> fail_open(int error_number, std::string_view reason = {});
  // The status byte of a printer node, when the driver answers LPGETSTATUS.
  std::optional<std::uint8_t> printer_status();
  // Whether a wait that ended with `revents` confirms the driver's last
  // transfer (see the notes on unplugging): writable, not hung up, and the
  // printer still answering its status.
  bool confirms_transfer(short revents);
  // Whether the path still names the node that is open (a device that was
  // unplugged has vanished, or a new one stands there; a FIFO was removed,
  // perhaps made anew).
  bool path_names_open_node();
  // Before a retry: a FIFO whose path now names another node is let go, and
  // the bytes its reader left unread in the pipe are owed to the new one.
  void leave_replaced_fifo();
  // A FIFO: keeps the last bytes written, as many as the pipe holds.
  void keep_fifo_tail(std::string_view written);
  // Before a retry: a device that went away since the last fault is let go,
  // and a device let go is opened again.
  std::optional<ErrorCode> reopen_if_gone();
  // The device went away with fault `code`: it is closed. What the driver
  // took without confirming stays in the ledger's window, for the channel to
  // send again; `done` bytes of this call were taken.
  WriteResult lose_device(ErrorCode code, std::size_t done);
  // Waits until the descriptor may take bytes or `until` has passed; a FIFO
  // draining meanwhile, or a transfer confirmed, moves *last_progress.
  void wait_for_room(Clock::time_point until, int refusals, Clock::time_point* last_progress);
  // Bytes still unread in the FIFO's pipe buffer.
  int unread_in_pipe();
  milliseconds drain_sample() const {
    return std::clamp(deadline_ / 4, milliseconds(1), kDrainSample);
  }
  // Hands the pieces over, in as many writes as it takes.
  WriteResult write_all(std::span<const std::string_view> pieces);
  // Whether a USB printer that does not answer its status is still there at
  // the end of the job: no hang-up within the settle time, its node in place.
  bool stays_after_silent_end();
  // finish() of a printer device: the last transfer confirmed.
  std::optional<ErrorCode> wait_confirmed();
  // finish() of a FIFO: the pipe read empty.
  std::optional<ErrorCode> wait_drained();
  // Closes the descriptor; the ledger's window stays until the next open.
  void release();

  std::string path_;
  Mode mode_;
  milliseconds deadline_;
  DeviceCalls& calls_;
  UniqueFd fd_;
  TargetKind kind_ = TargetKind::kOther;
  Node node_;
  std::optional<termios> saved_terminal_;
  // The last write or finish ended with a fault (the next call is a retry).
  bool faulted_ = false;
  std::optional<ErrorCode> last_fault_;
  // Set when the device went away: the code it gave, which a failing reopen
  // gives again.
  std::optional<ErrorCode> gone_;
  // The USB printer driver's node, and how many of the bytes taken may not
  // have arrived.
  bool usb_ = false;
  UsbLedger ledger_;
  // FIFO: the pipe's unread bytes when last looked at.
  int last_unread_ = 0;
  // FIFO: the last bytes written into the pipe, at most what it holds, so
  // that those its reader left unread can go to a FIFO that replaces it.
  std::string fifo_tail_;
  // FIFO: the bytes its old pipe's reader left unread when the path came to
  // name a new FIFO; sent to the new one ahead of everything else.
  std::string owed_;
  // Why the last open failed, as the line after the screen says it; empty
  // once an open has succeeded.
  std::string problem_;
};

// The reason that a plain path which names no device nor FIFO gives.
std::string_view not_a_device_reason(const struct stat& found) {
  if (S_ISREG(found.st_mode))
    return "a regular file, not a printer (a file is printed to as file:PATH)";
  if (S_ISDIR(found.st_mode)) return "Is a directory";
  return "not a printer device nor a FIFO";
}

std::optional<ErrorCode> FdPort::fail_open(int error_number, std::string_view reason) {
  fd_.reset();
  saved_terminal_.reset();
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
    // A serial printer: 8 data bits, no parity, no translation of any byte.
    termios settings{};
    if (::tcgetattr(fd_.get(), &settings) != 0) return fail_open(errno);
    saved_terminal_ = settings;
    ::cfmakeraw(&settings);
    if (::tcsetattr(fd_.get(), TCSANOW, &settings) != 0) return fail_open(errno);
  }
  gone_.reset();
  ledger_.forget();
  fifo_tail_.clear();
  problem_.clear();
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

int FdPort::unread_in_pipe() {
  int unread = 0;
  if (calls_.ioctl_int(fd_.get(), FIONREAD, unread) != 0 || unread < 0) return 0;
  return unread;
}

WriteResult FdPort::write(std::string_view bytes) {
  return write_pieces(std::span<const std::string_view>(&bytes, 1));
}

WriteResult FdPort::write_pieces(std::span<const std::string_view> pieces) {
  if (const std::optional<ErrorCode> fault = reopen_if_gone()) return {0, fault};
  if (!fd_) return {0, ErrorCode::kDeviceUnavailable};
  if (!owed_.empty()) {
    const std::string owed = std::exchange(owed_, {});
    const std::string_view piece = owed;
    const WriteResult sent = write_all(std::span<const std::string_view>(&piece, 1));
    if (sent.fault) {
      owed_ += owed.substr(sent.accepted);
      return {0, sent.fault};
    }
  }
  return write_all(pieces);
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
  if (kind_ == TargetKind::kPrinterDevice && !ledger_.settled() && (revents & POLLOUT)) {
    // Writable, and the printer answering: the last transfer arrived.
    // Writable without an answer: perhaps it was cancelled by an unplug that
    // the driver has not yet learnt of; the ledger keeps it in doubt.
    const bool answered = confirms_transfer(revents);
    ledger_.ended(answered);
    if (answered) *last_progress = Clock::now();
  }
}

WriteResult FdPort::write_all(std::span<const std::string_view> pieces) {
  faulted_ = true;
  std::size_t total = 0;
  for (const std::string_view piece : pieces) total += piece.size();
  // The pieces not yet written whole, as writev takes them.
  std::vector<iovec> rest;
  rest.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    if (!piece.empty()) rest.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;  // the first entry of `rest` not yet written whole
  std::size_t done = 0;
  Clock::time_point last_progress = Clock::now();
  int refusals = 0;  // writes refused with EAGAIN since the last progress
  while (done < total) {
    const std::size_t count = std::min<std::size_t>(rest.size() - first, IOV_MAX);
    const ssize_t n = calls_.writev(fd_.get(), rest.data() + first, static_cast<int>(count));
    if (n > 0) {
      auto taken = static_cast<std::size_t>(n);
      bool progress = true;
      if (usb_) {
        // The driver took a new transfer, so the one before has ended; the
        // last transfer of these bytes is in flight. (The parallel driver's
        // write returns once the bytes went out of the port: taken at once.)
        progress = ledger_.accepted(taken);
      } else if (kind_ == TargetKind::kFifo) {
        last_unread_ = unread_in_pipe();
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
    // learnt of the unplug (see the notes). It is that, not a device error.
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

std::optional<ErrorCode> FdPort::finish() {
  // Never opened, or let go by close(): nothing to wait for.
  if (!fd_ && !gone_ && owed_.empty()) return std::nullopt;
  // A retry opens a device that went away again (or a FIFO made anew).
  if (const std::optional<ErrorCode> fault = write_pieces({}).fault) return fault;
  if (kind_ == TargetKind::kPrinterDevice) return wait_confirmed();
  if (kind_ == TargetKind::kFifo) return wait_drained();
  return std::nullopt;
}

std::optional<ErrorCode> FdPort::wait_confirmed() {
  faulted_ = true;
  const Clock::time_point until = Clock::now() + deadline_;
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
  const WaitResult waited = calls_.wait(fd_.get(), 0, Clock::now() + settle, &revents);
  if (waited == WaitResult::kReady && (revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
  return path_names_open_node();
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

void FdPort::release() {
  if (!fd_) return;
  if (saved_terminal_) {
    // The old settings may frame bytes differently (7 bits, parity): let the
    // line send what it holds first. Not with tcdrain, which a printer that
    // holds the line with flow control would keep waiting for ever.
    const Clock::time_point until = Clock::now() + deadline_;
    int queued = 0;
    while (!faulted_ && calls_.ioctl_int(fd_.get(), TIOCOUTQ, queued) == 0 && queued > 0 &&
           Clock::now() < until) {
      std::this_thread::sleep_for(kFirstRetrySleep);
    }
    ::tcsetattr(fd_.get(), TCSANOW, &*saved_terminal_);
  }
  saved_terminal_.reset();
  fd_.reset();
}

void FdPort::close() {
  release();
  // The job is over: nothing is in doubt or owed any more.
  ledger_.forget();
  owed_.clear();
  fifo_tail_.clear();
  gone_.reset();
  faulted_ = false;
}

}  // namespace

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
