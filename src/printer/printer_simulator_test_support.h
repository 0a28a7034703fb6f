// A network printer for tests: listens on a loopback address (127.0.0.1 or
// ::1, an ephemeral port), records every byte it reads, and on command stops
// reading, or ends the connection once it has read a given number of bytes,
// with a normal close or a reset. Header only, so it stays out of the library.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestravo::testing {

// A loopback listening socket of `family` on an ephemeral port, or -1.
inline int loopback_listener(int family, int backlog, int receive_buffer, int* port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    // Set before listen so that accepted connections inherit it.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_storage address{};
  socklen_t size;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return fd;
}

// A 127.0.0.1 port on which nothing listens: bound once, then released.
inline int unused_loopback_port() {
  int port = 0;
  const int fd = loopback_listener(AF_INET, 1, 0, &port);
  if (fd < 0) return -1;
  close(fd);
  return port;
}

class PrinterSimulator {
 public:
  // receive_buffer > 0 makes the socket buffer small, so that a simulator
  // that stops reading soon stops the sender as well.
  explicit PrinterSimulator(int family = AF_INET, int receive_buffer = 0) : family_(family) {
    listener_ = loopback_listener(family, 4, receive_buffer, &port_);
    if (listener_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~PrinterSimulator() {
    if (thread_.joinable()) {
      command([this] { stopping_ = true; });
      thread_.join();
    }
    if (connection_ >= 0) close(connection_);
    if (listener_ >= 0) close(listener_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }
  PrinterSimulator(const PrinterSimulator&) = delete;
  PrinterSimulator& operator=(const PrinterSimulator&) = delete;

  bool listening() const { return thread_.joinable(); }
  // The socket:// target that reaches it.
  std::string target() const {
    return (family_ == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
  }

  void stop_reading() {
    command([this] { reading_ = false; });
  }
  void resume_reading() {
    command([this] { reading_ = true; });
  }
  // Once `total` bytes have been read in all, the connection is closed
  // (reset: with a reset instead of a normal close). Reads never go past it.
  void drop_after(std::size_t total, bool reset) {
    command([&] { drop_ = Drop{total, reset}; });
  }

  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  int dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  int ends_seen() {
    std::lock_guard lock(mutex_);
    return ends_seen_;
  }
  // Waits up to 10 s for `condition` (called with the lock held).
  bool wait_until(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), condition);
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

  void command(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    const char wake = 1;
    (void)!::write(wake_[1], &wake, 1);
  }

  void end_connection(bool reset) {
    if (reset) {
      const linger abort{1, 0};
      setsockopt(connection_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(connection_);
    connection_ = -1;
  }

  void run() {
    char buffer[65536];
    for (;;) {
      pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {-1, 0, 0}};
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (connection_ >= 0 && reading_) fds[2] = {connection_, POLLIN, 0};
      }
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        char drain[64];
        (void)!::read(wake_[0], drain, sizeof drain);
      }
      std::lock_guard lock(mutex_);
      if (fds[1].revents & POLLIN) {
        const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
          if (connection_ >= 0) close(connection_);
          connection_ = accepted;
          ++connections_;
        }
      }
      if (fds[2].fd >= 0 && fds[2].fd == connection_ &&
          (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::size_t want = sizeof buffer;
        if (drop_) want = std::min(want, drop_->total - std::min(drop_->total, received_.size()));
        const ssize_t n = want == 0 ? 0 : ::read(connection_, buffer, want);
        if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
        if (drop_ && received_.size() >= drop_->total) {
          end_connection(drop_->reset);
          drop_.reset();
          ++dropped_;
        } else if (n <= 0) {
          close(connection_);
          connection_ = -1;
          ++ends_seen_;
        }
      }
      changed_.notify_all();
    }
  }

  int family_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  int connection_ = -1;
  bool reading_ = true;
  bool stopping_ = false;
  std::optional<Drop> drop_;
  std::string received_;
  int connections_ = 0;
  int dropped_ = 0;
  int ends_seen_ = 0;
};

}  // namespace kestravo::testing
