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
//   refused; the write loop below notices that and sleeps between tries
//   instead of spinning. Its write returns once the bytes went out of the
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
#include <optional>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "printer/device_calls.h"
#include "printer/port_faults.h"
#include "printer/serial_line.h"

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
// The most bytes the USB printer driver takes into one transfer.
constexpr std::size_t kUsbTransferSize = 8192;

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
  std::optional<ErrorCode> finish() override;
  void close() override;

 private:
  struct Node {
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
  };

  std::optional<ErrorCode> fail_open(int error_number);
  // The status byte of a printer node, when the driver answers LPGETSTATUS.
  std::optional<std::uint8_t> printer_status();
  // Whether a wait that ended with `revents` confirms the driver's last
  // transfer (see the notes on unplugging): writable, not hung up, and the
  // printer still answering its status.
  bool confirms_transfer(short revents);
  // Whether the path still names the node that is open (a device that was
  // unplugged has vanished, or a new one stands there).
  bool path_names_open_node();
  // Before a retry: a device that went away since the last fault is let go,
  // and a device let go is opened again.
  std::optional<ErrorCode> reopen_if_gone();
  // The device went away with fault `code`: it is closed, and the bytes the
  // driver took without confirming are not printed. Of them, those of the
  // current call (`done` of them so far) are not accepted; those of earlier
  // calls are owed, sent ahead of everything else once it is open again.
  WriteResult lose_device(ErrorCode code, std::size_t done);
  // Waits until the descriptor may take bytes or `until` has passed; a FIFO
  // draining meanwhile, or a transfer confirmed, moves *last_progress.
  void wait_for_room(Clock::time_point until, int refusals, Clock::time_point* last_progress);
  // Bytes still unread in the FIFO's pipe buffer.
  int unread_in_pipe();
  milliseconds drain_sample() const {
    return std::clamp(deadline_ / 4, milliseconds(1), kDrainSample);
  }
  // Hands the bytes over.
  WriteResult write_all(std::string_view bytes);
  // finish() of a printer device: the last transfer confirmed.
  std::optional<ErrorCode> wait_confirmed();
  // finish() of a FIFO: the pipe read empty.
  std::optional<ErrorCode> wait_drained();
  // Closes the descriptor; what is owed stays.
  void release();

  std::string path_;
  Mode mode_;
  milliseconds deadline_;
  DeviceCalls& calls_;
  UniqueFd fd_;
  TargetKind kind_ = TargetKind::kOther;
  Node node_;
  std::optional<SerialLine> serial_line_;
  // The last write or finish ended with a fault (the next call is a retry).
  bool faulted_ = false;
  std::optional<ErrorCode> last_fault_;
  // Set when the device went away: the code it gave, which a failing reopen
  // gives again.
  std::optional<ErrorCode> gone_;
  // Printer device: the bytes of the driver's last transfer, taken but not
  // yet confirmed, and how many of them the current write_all handed over.
  std::string unconfirmed_;
  std::size_t unconfirmed_of_call_ = 0;
  // Poll said writable but the printer did not answer its status: the
  // transfers since then are all unconfirmed (see wait_for_room).
  bool printer_silent_ = false;
  // Bytes that earlier calls counted as accepted but that never reached a
  // device that went away: sent first when it is open again.
  std::string owed_;
  // FIFO: the pipe's unread bytes when last looked at.
  int last_unread_ = 0;
};

std::optional<ErrorCode> FdPort::fail_open(int error_number) {
  fd_.reset();
  serial_line_.reset();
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
    if (!S_ISCHR(found.st_mode) && !S_ISFIFO(found.st_mode)) return fail_open(ENXIO);
    fd_.reset(calls_.open(path_, flags, 0));
    if (!fd_) return fail_open(errno);
    if (calls_.fstat(fd_.get(), status) != 0) return fail_open(errno);
    // Swapped for something else in between: given up before any write.
    if (status.st_dev != found.st_dev || status.st_ino != found.st_ino) return fail_open(ENXIO);
  }
  kind_ = target_kind_of(status);
  node_ = {status.st_dev, status.st_ino, status.st_rdev};
  if (::isatty(fd_.get())) {
    // A serial printer: its line as stty set it, no translation of any byte.
    serial_line_ = SerialLine::take(fd_.get());
    if (!serial_line_) return fail_open(errno);
  }
  gone_.reset();
  unconfirmed_.clear();
  printer_silent_ = false;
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

int FdPort::unread_in_pipe() {
  int unread = 0;
  if (calls_.ioctl_int(fd_.get(), FIONREAD, unread) != 0 || unread < 0) return 0;
  return unread;
}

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
    // pipe, and a new reader, whenever it opens, reads them first.
    return {done, code};
  }
  faulted_ = false;
  return {done, std::nullopt};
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
