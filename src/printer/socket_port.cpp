// The raw TCP printer port (socket://HOST[:PORT]). What it reports and why is
// described in network_ports.h.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fd_wait.h"
#include "base/signals.h"
#include "base/unique_fd.h"
#include "printer/network_ports.h"
#include "printer/report_text.h"

namespace kestravo {

namespace {

using std::chrono::milliseconds;

// Bytes handed to the kernel are kept until it says they were acknowledged;
// the copy is trimmed whenever it grows past this, and after every write.
constexpr std::size_t kTailTrimSize = 1 << 20;
// The end of the job checks the acknowledgements this often while it waits.
constexpr milliseconds kDrainCheck{20};

bool valid_port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= ' ' || b == 127 || c == '/' || c == '[' || c == ']';
  });
}

// How a failed connect or send is reported.
ErrorCode code_for_errno(int error) {
  switch (error) {
    case ETIMEDOUT:
      return ErrorCode::kDeviceTimeout;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EACCES:
    case EPERM:
      return ErrorCode::kDeviceUnavailable;
    default:
      return ErrorCode::kDeviceIoError;
  }
}

struct AddressesDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, AddressesDeleter>;

// A host name lookup on a thread of its own, so that the port can stop
// waiting for it at the deadline (getaddrinfo itself takes no deadline and
// may wait for a name server for many seconds). The thread and the port share
// the lookup; the last of them to let go frees it and what it found, so an
// abandoned lookup ends on its own and leaves nothing behind.
class NameLookup {
 public:
  // Starts the lookup; null when no thread can be started.
  static std::shared_ptr<NameLookup> start(const SocketTarget& target) {
    auto lookup = std::make_shared<NameLookup>();
    lookup->target_ = target;
    lookup->done_signal_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!lookup->done_signal_) return nullptr;
    try {
      start_thread([lookup] { lookup->run(); }).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    return lookup;
  }

  const SocketTarget& target() const { return target_; }
  // Waits for the answer until the deadline; false when there is none yet.
  bool wait(Clock::time_point deadline) const {
    if (done_.load(std::memory_order_acquire)) return true;
    wait_for_fd(done_signal_.get(), POLLIN, deadline);
    return done_.load(std::memory_order_acquire);
  }
  // Once wait() said true: getaddrinfo's status and the addresses.
  int status() const { return status_; }
  Addresses take_addresses() { return std::move(addresses_); }

 private:
  void run() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    status_ = getaddrinfo(target_.host.c_str(), target_.port.c_str(), &hints, &found);
    addresses_.reset(found);
    done_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(done_signal_.get(), &one, sizeof one);
  }

  SocketTarget target_;
  UniqueFd done_signal_;  // readable once the lookup is done
  std::atomic<bool> done_{false};
  // Written by the thread before done_, read by the port after it.
  int status_ = 0;
  Addresses addresses_;
};

class SocketPort final : public Port {
 public:
  SocketPort(std::string_view target, const PortSettings& settings)
      : text_(target), target_(parse_socket_target(target)), deadline_(settings.deadline) {}
  ~SocketPort() override { close(); }

  std::optional<ErrorCode> open() override;
  bool is_open() const override { return static_cast<bool>(socket_); }
  WriteResult write(std::string_view bytes) override;
  std::optional<ErrorCode> finish() override;
  void close() override;
  std::string final_problem() const override { return problem_; }

 private:
  enum class SendEnd { kDone, kStalled, kBroken };
  // The addresses of the target, looked up within the deadline; on failure
  // the fault, with problem_ set.
  std::optional<ErrorCode> find_addresses(Clock::time_point deadline, Addresses* found);
  // Sends data from *sent on until all of it is handed over, the printer takes
  // nothing for the deadline, or the connection fails (its errno in *error).
  SendEnd send_all(std::string_view data, std::size_t* sent, int* error);
  // Sends carry_ and then `bytes`; the result counts only `bytes`.
  WriteResult send_carry_then(std::string_view bytes);
  // Bytes of the job the kernel holds that the printer has not acknowledged,
  // or -1 when the kernel cannot tell.
  long unacknowledged() const;
  // The kernel's count of acknowledged sequence numbers on the connection.
  std::optional<std::uint64_t> acknowledged_count() const;
  void trim_tail();
  // Closes a connection that failed after `handed` bytes of this write went
  // to the kernel, keeps what the printer did not acknowledge for the next
  // connection, and gives how many of the `handed` bytes count as delivered.
  std::size_t close_broken(std::size_t handed, std::string_view unsent_carry, int error);
  // Reads and drops what the printer sent: unread bytes at close would make
  // the kernel reset the connection and drop what it has not delivered.
  // False once the printer has closed its side.
  bool discard_input();
  void drop_connection();
  void set_problem(const std::string& what) {
    problem_ = "socket://" + printable_for_report(text_) + ": " + what;
  }

  std::string text_;
  std::optional<SocketTarget> target_;
  milliseconds deadline_;
  UniqueFd socket_;
  // A name lookup that the deadline cut short; the retry waits on for it.
  std::shared_ptr<NameLookup> lookup_;
  // The last bytes handed to the kernel on this connection; always holds at
  // least those it has not seen acknowledged.
  std::string tail_;
  // Bytes of earlier writes that a broken connection did not deliver for
  // certain; sent first on the next connection.
  std::string carry_;
  bool shut_ = false;  // the end of the job was sent (shutdown)
  // Bytes handed to the kernel on this connection, and the kernel's count of
  // acknowledged sequence numbers when it was made (the connection's own
  // SYN): what the printer acknowledged of the bytes is the count's growth.
  std::uint64_t handed_ = 0;
  std::uint64_t acked_at_start_ = 0;
  bool peer_done_ = false;
  int input_error_ = 0;  // how reading from the printer failed, if it did
  std::string problem_;
};

std::optional<ErrorCode> SocketPort::find_addresses(Clock::time_point deadline, Addresses* found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address is taken as it stands, at once; only a name is looked up.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  int status = getaddrinfo(target_->host.c_str(), target_->port.c_str(), &hints, &numeric);
  if (status == 0) {
    found->reset(numeric);
    return std::nullopt;
  }
  if (status == EAI_NONAME) {
    if (!lookup_ || lookup_->target() != *target_) lookup_ = NameLookup::start(*target_);
    if (!lookup_) {
      set_problem("cannot start the name lookup");
      return ErrorCode::kDeviceUnavailable;
    }
    if (!lookup_->wait(deadline)) {
      // Kept: the retry waits on for the same answer.
      set_problem("no answer from the name service within " + std::to_string(deadline_.count()) +
                  " ms");
      return ErrorCode::kDeviceTimeout;
    }
    status = lookup_->status();
    *found = lookup_->take_addresses();
    lookup_.reset();
    if (status == 0) return std::nullopt;
  }
  set_problem(std::string("cannot find the host: ") + gai_strerror(status));
  return ErrorCode::kDeviceUnavailable;
}

std::optional<ErrorCode> SocketPort::open() {
  if (socket_) return std::nullopt;
  if (!target_) {
    problem_ = "socket: '" + printable_for_report(text_) + "' is not HOST[:PORT]";
    return ErrorCode::kDeviceUnavailable;
  }
  // The lookup and every address of the name share one deadline.
  const Clock::time_point deadline = Clock::now() + deadline_;
  Addresses found;
  if (const std::optional<ErrorCode> fault = find_addresses(deadline, &found)) return fault;

  bool timed_out = false;
  int last_error = 0;
  for (const addrinfo* a = found.get(); a != nullptr && !socket_ && !timed_out; a = a->ai_next) {
    UniqueFd fd(
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    int error = 0;
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS || error == EINTR) {
        if (wait_for_fd(fd.get(), POLLOUT, deadline) == WaitResult::kTimedOut) {
          timed_out = true;
        } else {
          socklen_t size = sizeof error;
          if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        }
      }
    }
    if (!timed_out && error == 0) {
      socket_ = std::move(fd);
    } else {
      last_error = error;
    }
  }

  if (socket_) {
    problem_.clear();
    tail_.clear();
    handed_ = 0;
    acked_at_start_ = acknowledged_count().value_or(0);
    shut_ = false;
    peer_done_ = false;
    input_error_ = 0;
    return std::nullopt;
  }
  if (timed_out || last_error == ETIMEDOUT) {
    set_problem("no connection within " + std::to_string(deadline_.count()) + " ms");
    return ErrorCode::kDeviceTimeout;
  }
  set_problem(last_error != 0 ? std::strerror(last_error) : "no address to connect to");
  return ErrorCode::kDeviceUnavailable;
}

SocketPort::SendEnd SocketPort::send_all(std::string_view data, std::size_t* sent, int* error) {
  Clock::time_point deadline = Clock::now() + deadline_;
  while (*sent < data.size()) {
    // MSG_NOSIGNAL: a broken connection is EPIPE here whatever the
    // program's SIGPIPE disposition.
    const ssize_t n = send(socket_.get(), data.data() + *sent, data.size() - *sent, MSG_NOSIGNAL);
    if (n > 0) {
      tail_.append(data.data() + *sent, static_cast<std::size_t>(n));
      *sent += static_cast<std::size_t>(n);
      handed_ += static_cast<std::uint64_t>(n);
      if (tail_.size() > kTailTrimSize) trim_tail();
      deadline = Clock::now() + deadline_;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An error or hang-up shows at the next send.
      if (wait_for_fd(socket_.get(), POLLOUT, deadline) == WaitResult::kTimedOut) {
        return SendEnd::kStalled;
      }
      continue;
    }
    *error = n < 0 ? errno : EPIPE;
    return SendEnd::kBroken;
  }
  return SendEnd::kDone;
}

std::optional<std::uint64_t> SocketPort::acknowledged_count() const {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(socket_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

long SocketPort::unacknowledged() const {
  // From the kernel's count of what the printer acknowledged, not from the
  // send queue's length: that one holds the end-of-job mark (FIN) once it is
  // queued, which a connection reset before the shutdown never queues, and
  // counting it wrongly would take one lost byte as delivered.
  const std::optional<std::uint64_t> count = acknowledged_count();
  if (!count || *count < acked_at_start_) return -1;
  const std::uint64_t acknowledged = std::min(*count - acked_at_start_, handed_);
  return static_cast<long>(handed_ - acknowledged);
}

void SocketPort::trim_tail() {
  const long keep = unacknowledged();
  if (keep < 0) {
    tail_.clear();  // the kernel cannot tell; a break then resends the write whole
  } else if (static_cast<std::size_t>(keep) < tail_.size()) {
    tail_.erase(0, tail_.size() - static_cast<std::size_t>(keep));
  }
}

std::size_t SocketPort::close_broken(std::size_t handed, std::string_view unsent_carry, int error) {
  const long unacked = unacknowledged();
  std::size_t accepted = 0;
  std::size_t lost = 0;
  if (unacked >= 0 && static_cast<std::size_t>(unacked) <= tail_.size()) {
    // The last `unacked` bytes of tail_ are lost; the last `handed` of tail_
    // belong to this write.
    lost = static_cast<std::size_t>(unacked);
    const std::size_t lost_here = std::min(lost, handed);
    accepted = handed - lost_here;
    carry_ = tail_.substr(tail_.size() - lost, lost - lost_here);
  } else {
    carry_.clear();  // what earlier writes lost cannot be known
    lost = handed;
  }
  carry_.append(unsent_carry);
  set_problem(std::string("the connection broke (") + std::strerror(error) + ") with " +
              std::to_string(lost + unsent_carry.size()) + " bytes not acknowledged");
  drop_connection();
  return accepted;
}

void SocketPort::drop_connection() {
  socket_.reset();
  tail_.clear();
  handed_ = 0;
  acked_at_start_ = 0;
  shut_ = false;
  peer_done_ = false;
  input_error_ = 0;
}

WriteResult SocketPort::send_carry_then(std::string_view bytes) {
  WriteResult result;
  int error = 0;
  std::size_t carried = 0;
  SendEnd end = SendEnd::kDone;
  if (!carry_.empty()) {
    end = send_all(carry_, &carried, &error);
    if (end == SendEnd::kDone) carry_.clear();
  }
  std::size_t sent = 0;
  if (end == SendEnd::kDone) end = send_all(bytes, &sent, &error);

  switch (end) {
    case SendEnd::kDone:
      problem_.clear();
      trim_tail();
      result.accepted = sent;
      break;
    case SendEnd::kStalled:
      // The kernel keeps what it took and delivers it when the printer reads.
      carry_.erase(0, carried);
      trim_tail();
      result.accepted = sent;
      result.fault = ErrorCode::kDeviceTimeout;
      set_problem("the printer took no byte for " + std::to_string(deadline_.count()) + " ms");
      break;
    case SendEnd::kBroken: {
      const std::string unsent_carry = carry_.substr(std::min(carried, carry_.size()));
      result.accepted = close_broken(sent, unsent_carry, error);
      result.fault = code_for_errno(error);
      break;
    }
  }
  return result;
}

WriteResult SocketPort::write(std::string_view bytes) {
  if (!socket_) {
    if (const std::optional<ErrorCode> fault = open()) return {0, fault};
  }
  return send_carry_then(bytes);
}

bool SocketPort::discard_input() {
  std::array<char, 4096> discard;
  while (!peer_done_) {
    const ssize_t n = recv(socket_.get(), discard.data(), discard.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    peer_done_ = true;
    // recv reports a reset once, taking it from SO_ERROR: kept for finish().
    if (n < 0) input_error_ = errno;
  }
  return !peer_done_;
}

std::optional<ErrorCode> SocketPort::finish() {
  if (!socket_) {
    if (carry_.empty()) return std::nullopt;  // nothing printed, or all of it delivered
    if (const std::optional<ErrorCode> fault = open()) return fault;
  }
  if (const WriteResult sent = send_carry_then({}); sent.fault) return sent.fault;
  discard_input();
  if (!shut_) {
    // The end of the job: the printer sees the end of the stream after the
    // last byte.
    ::shutdown(socket_.get(), SHUT_WR);
    shut_ = true;
  }

  // The printer must acknowledge every byte, making progress within each
  // deadline.
  Clock::time_point deadline = Clock::now() + deadline_;
  long left = unacknowledged();
  while (left != 0) {
    int error = input_error_;
    socklen_t size = sizeof error;
    if (error == 0) getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      close_broken(0, {}, error);
      return code_for_errno(error);
    }
    if (left < 0) break;  // the kernel cannot tell: nothing to wait for
    if (Clock::now() >= deadline) {
      // The connection stays: the kernel delivers what it holds when the
      // printer reads again, and the retry waits on.
      set_problem("the printer took no byte for " + std::to_string(deadline_.count()) + " ms");
      return ErrorCode::kDeviceTimeout;
    }
    const Clock::time_point next = std::min(deadline, Clock::now() + kDrainCheck);
    if (peer_done_) {
      std::this_thread::sleep_until(next);  // nothing can arrive to wake the wait
    } else if (wait_for_fd(socket_.get(), POLLIN, next) == WaitResult::kReady) {
      discard_input();
    }
    const long now_left = unacknowledged();
    if (now_left < left) deadline = Clock::now() + deadline_;
    left = now_left;
  }
  drop_connection();
  problem_.clear();
  return std::nullopt;
}

void SocketPort::close() {
  if (!socket_) return;
  // A job left before its end (ESC at the error trap, the program ending on
  // a fault). Closing hands the rest to the kernel, which goes on sending it.
  discard_input();
  const long left = unacknowledged();
  if (left > 0) {
    set_problem(std::to_string(left) +
                " bytes were not yet acknowledged by the printer when the program ended; the "
                "system goes on sending them");
  } else if (left == 0) {
    problem_.clear();  // a stall that has passed: every byte sent has arrived
  }
  drop_connection();
}

}  // namespace

std::optional<SocketTarget> parse_socket_target(std::string_view target) {
  if (!target.empty() && target.back() == '/') target.remove_suffix(1);
  SocketTarget result{std::string(), "9100"};
  std::string_view host = target;
  std::string_view port;
  bool has_port = false;
  if (!target.empty() && target.front() == '[') {
    const std::size_t close = target.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = target.substr(1, close - 1);
    const std::string_view rest = target.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      has_port = true;
    }
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold IPv6
  } else if (std::count(target.begin(), target.end(), ':') == 1) {
    const std::size_t colon = target.find(':');
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    has_port = true;
  }
  if (!valid_host(host)) return std::nullopt;
  if (has_port) {
    if (!valid_port_number(port)) return std::nullopt;
    result.port = std::string(port);
  }
  result.host = std::string(host);
  return result;
}

std::unique_ptr<Port> make_socket_port(std::string_view target, const PortSettings& settings) {
  return std::make_unique<SocketPort>(target, settings);
}

}  // namespace kestravo
