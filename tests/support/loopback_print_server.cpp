#include "support/loopback_print_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/fd_wait.h"

namespace kestravo::testing {

UniqueFd loopback_listener(int family, int backlog, int receive_buffer, int* port) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (receive_buffer > 0) {
    // Set before listen so that accepted connections inherit it.
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd.get(), backlog) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return UniqueFd();
  }
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return fd;
}

int unused_loopback_port() {
  int port = 0;
  return loopback_listener(AF_INET, 1, 0, &port) ? port : -1;
}

LoopbackPrintServer::LoopbackPrintServer(int family, int receive_buffer) : family_(family) {
  listener_ = loopback_listener(family, 4, receive_buffer, &port_);
  int wake[2];
  if (!listener_ || pipe2(wake, O_CLOEXEC) != 0) return;
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);
  thread_ = std::thread([this] { run(); });
}

LoopbackPrintServer::~LoopbackPrintServer() {
  if (thread_.joinable()) {
    command([this] { stopping_ = true; });
    thread_.join();
  }
}

std::string LoopbackPrintServer::target() const {
  return (family_ == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

void LoopbackPrintServer::stop_reading() {
  command([this] { reading_ = false; });
}

void LoopbackPrintServer::resume_reading() {
  command([this] { reading_ = true; });
}

void LoopbackPrintServer::drop_after(std::size_t total, bool reset) {
  command([&] { drop_ = Drop{total, reset}; });
}

std::string LoopbackPrintServer::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

int LoopbackPrintServer::connections() {
  std::lock_guard lock(mutex_);
  return connections_;
}

int LoopbackPrintServer::dropped() {
  std::lock_guard lock(mutex_);
  return dropped_;
}

int LoopbackPrintServer::unread_at_drop() {
  std::lock_guard lock(mutex_);
  return unread_at_drop_;
}

int LoopbackPrintServer::ends_seen() {
  std::lock_guard lock(mutex_);
  return ends_seen_;
}

bool LoopbackPrintServer::wait_until(const std::function<bool()>& condition) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), condition);
}

void LoopbackPrintServer::command(const std::function<void()>& change) {
  {
    std::lock_guard lock(mutex_);
    change();
  }
  const char wake = 1;
  (void)!::write(wake_write_.get(), &wake, 1);
}

void LoopbackPrintServer::end_connection(bool reset) {
  if (reset) {
    const linger abort{1, 0};
    setsockopt(connection_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  connection_.reset();
}

void LoopbackPrintServer::run() {
  std::array<char, 65536> buffer;
  for (;;) {
    std::array<pollfd, 3> fds = {pollfd{wake_read_.get(), POLLIN, 0},
                                 pollfd{listener_.get(), POLLIN, 0}, pollfd{-1, 0, 0}};
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (connection_ && reading_) fds[2] = {connection_.get(), POLLIN, 0};
    }
    if (wait_for_any(fds, kNoDeadline) != WaitResult::kReady) continue;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      (void)!::read(wake_read_.get(), drain, sizeof drain);
    }
    std::lock_guard lock(mutex_);
    if (fds[1].revents & POLLIN) {
      UniqueFd accepted(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (accepted) {
        connection_ = std::move(accepted);
        ++connections_;
      }
    }
    // A stop_reading that came while the poll waited holds from now on.
    if (reading_ && fds[2].fd >= 0 && fds[2].fd == connection_.get() &&
        (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::size_t want = buffer.size();
      if (drop_) want = std::min(want, drop_->total - std::min(drop_->total, received_.size()));
      const ssize_t n = want == 0 ? 0 : ::read(connection_.get(), buffer.data(), want);
      if (n > 0) received_.append(buffer.data(), static_cast<std::size_t>(n));
      if (drop_ && received_.size() >= drop_->total) {
        if (ioctl(connection_.get(), FIONREAD, &unread_at_drop_) != 0) unread_at_drop_ = -1;
        end_connection(drop_->reset);
        drop_.reset();
        ++dropped_;
      } else if (n <= 0) {
        connection_.reset();
        ++ends_seen_;
      }
    }
    changed_.notify_all();
  }
}

}  // namespace kestravo::testing
