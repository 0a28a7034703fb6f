// The device and file port's class, shared by the files that make it up;
// nothing outside the port includes it. What the port does is described in
// local_ports.h, and how the drivers behave in docs/printer-drivers.md.
//
// - local_ports.cpp: opening (what a path may name, the target kinds), the
//   device going away and coming back, finish() and close(), the factory;
// - fd_write_loop.cpp: handing the bytes over, and the wait for room;
// - fifo_drain.cpp: a FIFO's pipe read empty, and a FIFO that was replaced;
// - serial_drain.cpp: a serial line's queue sent, and its bytes in doubt;
// - printer_confirm.cpp: the printer device's transfers confirmed;
// - serial_line.h and usb_ledger.h: the serial line's settings and the USB
//   driver's ledger of bytes in doubt.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/fd_wait.h"
#include "base/unique_fd.h"
#include "printer/local/device_calls.h"
#include "printer/local/serial_line.h"
#include "printer/local/usb_ledger.h"
#include "printer/port.h"
#include "printer/port_faults.h"
#include "printer/progress_wait.h"
#include "printer/resend_buffer.h"

namespace kestravo {

// The first sleep between tries when poll says writable but the write is
// refused all the same (a driver without a poll method), and between looks
// at a serial line that still sends what it holds.
inline constexpr std::chrono::milliseconds kFirstRetrySleep{5};

// The bytes a serial line's UART may hold beyond the kernel's queue: the
// transmit FIFO of a 16550A.
inline constexpr std::uint64_t kUartFifo = 16;

class FdPort final : public Port {
 public:
  using milliseconds = std::chrono::milliseconds;
  enum class Mode { kDevice, kFile };

  FdPort(std::string path, Mode mode, milliseconds deadline, DeviceCalls& calls, TimeSource& time)
      : path_(std::move(path)), mode_(mode), deadline_(deadline), calls_(calls), time_(time) {}
  ~FdPort() override { close(); }

  std::optional<ErrorCode> open() override;
  bool is_open() const override { return static_cast<bool>(fd_); }
  WriteResult write(std::string_view bytes) override;
  WriteResult write_pieces(std::span<const std::string_view> pieces) override;
  std::optional<ErrorCode> finish() override;
  void close() override;
  // A printer device continues at the line; a file, a FIFO and a device
  // opened as a file keep the stream exact.
  std::optional<std::uint64_t> unconfirmed() const override {
    if (!continues_at_line()) return std::nullopt;
    return serial_ ? serial_in_doubt() : ledger_.in_doubt();
  }
  Continuation after_fault() override {
    if (!continues_at_line()) return {};
    // A serial line: what it had not sent is dropped, and is in doubt.
    if (serial_) return {Continuation::From::kLine, serial_at_retry()};
    // Still open and in place (a stall): the driver delivers its transfer
    // when the printer takes bytes again. Gone: an unplug cancelled it.
    if (fd_ && !gone_ && path_names_open_node()) return {Continuation::From::kLine, 0};
    return {Continuation::From::kLine, ledger_.in_doubt()};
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
  bool continues_at_line() const { return mode_ == Mode::kDevice && is_device(kind_); }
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
  // Waits until the descriptor may take bytes or `until` has passed; kMade
  // when a FIFO drained meanwhile or a transfer was confirmed. `refusals`
  // counts the writes refused since the last one accepted.
  Progress wait_for_room(Clock::time_point until, int refusals);
  // Bytes still unread in the FIFO's pipe buffer.
  int unread_in_pipe();
  milliseconds drain_check() const;
  // Hands the pieces over, in as many writes as it takes.
  WriteResult write_all(std::span<const std::string_view> pieces);
  // Whether a USB printer that does not answer its status is still there at
  // the end of the job: no hang-up within the settle time, its node in place.
  bool stays_after_silent_end();
  // finish() of a printer device: the last transfer confirmed.
  std::optional<ErrorCode> wait_confirmed();
  // finish() of a FIFO: the pipe read empty.
  std::optional<ErrorCode> wait_drained();
  // A serial line (serial_drain.cpp): looks at what the line has not sent
  // yet (the kernel's queue, TIOCOUTQ, and the UART's FIFO unless its
  // transmitter says it is empty). The queue's length, or -1 when the driver
  // cannot tell; -2 when the line was hung up (errno EIO).
  int look_at_serial_line();
  // The bytes taken that may not have left the line, at most those taken.
  std::uint64_t serial_in_doubt() const { return std::min(serial_taken_, serial_unsent_); }
  // At the retry: the line's unsent bytes are dropped (a printer switched
  // off meanwhile would take the middle of a command as text), and they and
  // the FIFO are the window in doubt.
  std::uint64_t serial_at_retry();
  // A write's wait for room on a serial line: kMade when the queue got
  // shorter.
  Progress wait_for_serial_room(Clock::time_point until);
  // finish() of a serial line: the kernel's queue and the UART sent.
  std::optional<ErrorCode> wait_serial_sent();
  // Closes the descriptor; the ledger's window stays until the next open.
  void release();

  std::string path_;
  Mode mode_;
  milliseconds deadline_;
  DeviceCalls& calls_;
  TimeSource& time_;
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
  ResendBuffer owed_;
  // A serial line (a terminal): opened as one in this job, the bytes taken
  // since, and those of them that may not have left the line when last
  // looked at.
  bool serial_ = false;
  std::uint64_t serial_taken_ = 0;
  std::uint64_t serial_unsent_ = 0;
  int serial_queued_ = 0;  // the kernel's queue when last looked at
  // Why the last open failed, as the line after the screen says it; empty
  // once an open has succeeded.
  std::string problem_;
};

}  // namespace kestravo
