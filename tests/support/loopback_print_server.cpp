/*
 * Runs a TCP listener with one background thread, which polls a wake pipe, the listener and at
 * most one connection. Callers change the server's state through command(), which edits it under
 * mutex_ and writes a byte to the pipe, so that the poll returns and the loop sees the change. The
 * loop adds what it reads to received_, updates the counters under the same mutex and wakes the
 * waiters on changed_. The thread starts only when the listener and the pipe both exist, and the
 * destructor joins it before the members go.
 */
#include "support/loopback_print_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/fd_wait.h"

namespace kestravo::test_support {

// *port is both input and output: 0 lets the kernel choose, and the number actually bound is
// written back. On failure *port keeps its old value.
UniqueFd loopback_listener(int family, int backlog, int receive_buffer, int* port,
                           const char* address_text) {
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
    a->sin6_port = htons(static_cast<std::uint16_t>(*port));
    if (address_text != nullptr && inet_pton(AF_INET6, address_text, &a->sin6_addr) != 1) {
      return UniqueFd();
    }
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<std::uint16_t>(*port));
    if (address_text != nullptr && inet_pton(AF_INET, address_text, &a->sin_addr) != 1) {
      return UniqueFd();
    }
    size = sizeof *a;
  }
  // getsockname overwrites address with the bound one, which is where the port chosen by the
  // kernel comes from.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd.get(), backlog) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return UniqueFd();
  }
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return fd;
}

// The listener is a temporary that lives to the end of the return expression, so the port is read
// before the socket closes.
int unused_loopback_port() {
  int port = 0;  // any
  return loopback_listener(AF_INET, 1, 0, &port) ? port : -1;
}

LoopbackPrintServer::LoopbackPrintServer(const Options& options) : options_(options) {
  // A copy of the text: options_.address still points at the caller's characters, so target() uses
  // address_ instead.
  if (options.address != nullptr) address_ = options.address;
  port_ = options.port;
  listener_ = loopback_listener(options.family, 4, options.receive_buffer, &port_, options.address);
  int wake[2];
  // Without a listener or a pipe no thread starts, and listening() then reports false.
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
  if (!address_.empty()) {
    return (options_.family == AF_INET6 ? "[" + address_ + "]:" : address_ + ":") +
           std::to_string(port_);
  }
  return (options_.family == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

// The loop reads under the same lock, so once this returns no further read starts. The sender can
// still go on until the kernel's buffers are full.
void LoopbackPrintServer::stop_reading() {
  command([this] { reading_ = false; });
}

void LoopbackPrintServer::resume_reading() {
  command([this] { reading_ = true; });
}

// total counts bytes over all connections, not only the current one, and a second call replaces a
// drop still pending.
void LoopbackPrintServer::drop_after(std::size_t total, bool reset) {
  command([&] { drop_ = Drop{total, reset}; });
}

void LoopbackPrintServer::release_held() {
  command([this] {
    if (!held_) return;
    connection_.reset();
    held_ = false;
  });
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

std::size_t LoopbackPrintServer::sent() {
  std::lock_guard lock(mutex_);
  return sent_;
}

int LoopbackPrintServer::ends_seen() {
  std::lock_guard lock(mutex_);
  return ends_seen_;
}

// The condition must read the members directly: received() and the other getters lock mutex_
// again, which a std::mutex does not allow.
bool LoopbackPrintServer::wait_until(const std::function<bool()>& condition) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), condition);
}

// The change comes before the byte, so the loop that the byte wakes finds the new state.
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
    // Lingering for zero seconds makes close discard unsent data and send a reset.
    const linger abort{1, 0};
    setsockopt(connection_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  connection_.reset();
}

void LoopbackPrintServer::run() {
  std::array<char, 65536> buffer;
  const std::string talk(65536, 'T');
  Clock::time_point next_read = Clock::now();
  for (;;) {
    std::array<pollfd, 3> fds = {pollfd{wake_read_.get(), POLLIN, 0},
                                 pollfd{listener_.get(), POLLIN, 0}, pollfd{-1, 0, 0}};
    Clock::time_point wake = kNoDeadline;
    {
      // The poll set is built under the lock, but the wait below runs without it, so commands can
      // come in meanwhile.
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (connection_ && to_send_ > 0) {
        fds[2] = {connection_.get(), POLLOUT, 0};
      } else if (connection_ && reading_ && !held_) {
        if (Clock::now() >= next_read) {
          fds[2] = {connection_.get(), POLLIN, 0};
        } else {
          wake = next_read;  // a slow printer between two reads
        }
      }
    }
    const WaitResult waited = wait_for_any(fds, wake);
    if (waited == WaitResult::kInterrupted) continue;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      (void)!::read(wake_read_.get(), drain, sizeof drain);
    }
    std::lock_guard lock(mutex_);
    if (fds[1].revents & POLLIN) {
      UniqueFd accepted(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (accepted) {
        connection_ = std::move(accepted);
        held_ = false;
        ++connections_;
        to_send_ = options_.send_first;
      }
    }
    // The connection may have been released or replaced during the wait; the events count only if
    // the polled descriptor is still the current one.
    if (to_send_ > 0 && fds[2].fd >= 0 && fds[2].fd == connection_.get() && fds[2].revents != 0) {
      const ssize_t n = ::send(connection_.get(), talk.data(), std::min(to_send_, talk.size()),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        to_send_ -= static_cast<std::size_t>(n);
        sent_ += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        to_send_ = 0;  // the sender went away: read what it left
      }
    } else if (reading_ && fds[2].fd >= 0 && fds[2].fd == connection_.get() &&
               (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      // A stop_reading that came while the poll waited holds from now on.
      std::size_t want = buffer.size();
      if (options_.read_per_tick > 0) {
        want = std::min(want, options_.read_per_tick);
        next_read = Clock::now() + options_.tick;
      }
      // Caps the read at the drop point: with total 100 and 70 bytes received, at most 30 are
      // read. At the point itself want is 0, and the drop follows without a read.
      if (drop_) want = std::min(want, drop_->total - std::min(drop_->total, received_.size()));
      const ssize_t n = want == 0 ? 0 : ::read(connection_.get(), buffer.data(), want);
      if (n > 0) {
        received_.append(buffer.data(), static_cast<std::size_t>(n));
        if (options_.answer_each_read > 0) {
          (void)!::send(connection_.get(), talk.data(),
                        std::min(options_.answer_each_read, talk.size()),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
        }
      }
      if (drop_ && received_.size() >= drop_->total) {
        // The count must be taken before the descriptor is closed.
        if (ioctl(connection_.get(), FIONREAD, &unread_at_drop_) != 0) unread_at_drop_ = -1;
        end_connection(drop_->reset);
        drop_.reset();
        ++dropped_;
      } else if (n == 0 && options_.hold_at_end) {
        // A held connection is left out of the poll; its ended stream would otherwise make every
        // poll return at once.
        held_ = true;
        ++ends_seen_;
      } else if (n <= 0) {
        // Only a clean end of stream uses up one of the reset_at_end resets. A read error closes
        // the connection normally, but counts as an end too.
        const bool reset = n == 0 && resets_at_end_ < options_.reset_at_end;
        if (reset) ++resets_at_end_;
        end_connection(reset);
        ++ends_seen_;
      }
    }
    changed_.notify_all();
  }
}

}  // namespace kestravo::test_support
