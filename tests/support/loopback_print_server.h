// A network printer for tests: listens on a loopback address (127.0.0.1 or
// ::1, an ephemeral port), records every byte it reads over all its
// connections in order, and on command stops reading, or ends the connection
// once it has read a given number of bytes, with a normal close or a reset.
// The printer unit tests and the end-to-end tests both print to it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace kestravo::test_support {

// A loopback listening socket of `family` on an ephemeral port (in *port);
// receive_buffer > 0 sets the accepted connections' receive buffer. Empty on
// failure. `address` (numeric, of that family) and a non-zero *port choose
// another loopback address and a given port.
UniqueFd loopback_listener(int family, int backlog, int receive_buffer, int* port,
                           const char* address = nullptr);

// A 127.0.0.1 port on which nothing listens: bound once, then released.
int unused_loopback_port();

class LoopbackPrintServer {
 public:
  struct Options {
    int family = AF_INET;
    // > 0 makes the socket buffer small, so that a server that stops reading
    // soon stops the sender as well.
    int receive_buffer = 0;
    // Another loopback address than 127.0.0.1 or ::1, and a given port.
    const char* address = nullptr;
    int port = 0;
    // A printer that talks: this many bytes are written to each connection
    // before anything is read from it.
    std::size_t send_first = 0;
    // A printer that answers: this many bytes written back after each read.
    std::size_t answer_each_read = 0;
    // A slow but steady printer: at most read_per_tick bytes every tick.
    std::size_t read_per_tick = 0;
    std::chrono::milliseconds tick{0};
    // When the sender has ended its stream, a print server closes its side.
    // This one resets the first `reset_at_end` connections instead, or with
    // hold_at_end keeps the connection open until release_held().
    int reset_at_end = 0;
    bool hold_at_end = false;
  };
  explicit LoopbackPrintServer(int family = AF_INET, int receive_buffer = 0)
      : LoopbackPrintServer(Options{.family = family, .receive_buffer = receive_buffer}) {}
  explicit LoopbackPrintServer(const Options& options);
  ~LoopbackPrintServer();
  LoopbackPrintServer(const LoopbackPrintServer&) = delete;
  LoopbackPrintServer& operator=(const LoopbackPrintServer&) = delete;

  bool listening() const { return thread_.joinable(); }
  int port() const { return port_; }
  // The socket:// target that reaches it.
  std::string target() const;

  void stop_reading();
  void resume_reading();
  // Once `total` bytes have been read in all, the connection is closed
  // (reset: with a reset instead of a normal close). Reads never go past it.
  void drop_after(std::size_t total, bool reset);
  // Closes a connection held open at the end of its stream (hold_at_end).
  void release_held();

  std::string received();
  int connections();
  int dropped();
  // How many bytes the last dropped connection held unread (received by the
  // kernel, so acknowledged or about to be) when it was dropped.
  int unread_at_drop();
  // Connections that the sender ended.
  int ends_seen();
  // Bytes of send_first written so far.
  std::size_t sent();
  // Waits up to 10 s for `condition` (called with the lock held).
  bool wait_until(const std::function<bool()>& condition);
  // Waits up to 10 s until the server has sent at least n bytes.
  bool wait_for_sent(std::size_t n) {
    return wait_until([this, n] { return sent_ >= n; });
  }
  bool wait_for_end() {
    return wait_until([this] { return ends_seen_ > 0; });
  }
  bool wait_for_drop() {
    return wait_until([this] { return dropped_ > 0; });
  }

 private:
  struct Drop {
    std::size_t total;
    bool reset;
  };

  void command(const std::function<void()>& change);
  void end_connection(bool reset);
  void run();

  Options options_;
  std::string address_;
  int port_ = 0;
  UniqueFd listener_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  UniqueFd connection_;
  bool reading_ = true;
  bool held_ = false;  // the connection's stream ended, and it is held open
  int resets_at_end_ = 0;
  bool stopping_ = false;
  std::optional<Drop> drop_;
  std::string received_;
  int connections_ = 0;
  int dropped_ = 0;
  int unread_at_drop_ = 0;
  int ends_seen_ = 0;
  std::size_t to_send_ = 0;  // of send_first, on this connection
  std::size_t sent_ = 0;
};

}  // namespace kestravo::test_support
