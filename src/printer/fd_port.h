// The port of a printer device, a FIFO or a file: one descriptor written
// without blocking, each wait under the deadline. Private to the printer
// module; make_device_port and make_file_port (local_ports.h) make it. Its
// work is in three files: local_ports.cpp (opening, the printer devices'
// confirmations, the end of the job, closing), fd_write_loop.cpp (the write
// loop and its wait for room) and fifo_drain.cpp (a FIFO's pipe: what its
// reader left unread, the wait until it is read empty, a FIFO made anew).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd_wait.h"
#include "base/unique_fd.h"
#include "printer/device_calls.h"
#include "printer/port.h"
#include "printer/port_faults.h"
#include "printer/serial_line.h"

namespace kestravo {

// Sleeps between tries when poll says writable but the write is refused all
// the same (a driver without a poll method): from the first to the last step,
// doubling.
inline constexpr std::chrono::milliseconds kFirstRetrySleep{5};
inline constexpr std::chrono::milliseconds kLastRetrySleep{100};
// How often a wait on a FIFO looks whether its reader is still draining the
// pipe (a quarter of the deadline when that is shorter).
inline constexpr std::chrono::milliseconds kDrainSample{100};
// What a pipe holds at most (the system's default limit for unprivileged
// users), when the pipe cannot say.
inline constexpr int kLargestPipe = 1 << 20;
// The most bytes the USB printer driver takes into one transfer.
inline constexpr std::size_t kUsbTransferSize = 8192;

inline bool is_device(TargetKind kind) {
  return kind == TargetKind::kPrinterDevice || kind == TargetKind::kCharDevice;
}

class FdPort final : public Port {
 public:
  enum class Mode { kDevice, kFile };

  FdPort(std::string path, Mode mode, std::chrono::milliseconds deadline, DeviceCalls& calls)
      : path_(std::move(path)), mode_(mode), deadline_(deadline), calls_(calls) {}
  ~FdPort() override { close(); }

  std::optional<ErrorCode> open() override;
  bool is_open() const override { return static_cast<bool>(fd_); }
  WriteResult write(std::string_view bytes) override;
  std::optional<ErrorCode> finish() override;
  void close() override;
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
  // transfer (see the notes on unplugging in local_ports.cpp): writable, not
  // hung up, and the printer still answering its status.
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
  std::chrono::milliseconds drain_sample() const {
    return std::clamp(deadline_ / 4, std::chrono::milliseconds(1), kDrainSample);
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
  std::chrono::milliseconds deadline_;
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
  // FIFO: the last bytes written into the pipe, at most what it holds, so
  // that those its reader left unread can go to a FIFO that replaces it.
  std::string fifo_tail_;
  // Why the last open failed, as the line after the screen says it; empty
  // once an open has succeeded.
  std::string problem_;
};

}  // namespace kestravo
