// The raw TCP printer port (socket://HOST[:PORT]). What it reports and why is
// described in network_ports.h.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "printer/network_ports.h"

namespace kestravo {

namespace {

// Bytes handed to the kernel are kept until it says they were acknowledged;
// the copy is trimmed whenever it grows past this, and after every write.
constexpr std::size_t kTailTrimSize = 1 << 20;
// close() checks the acknowledgements this often while it waits for them.
constexpr int kDrainCheckMs = 50;

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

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

class SocketPort : public Port {
 public:
  SocketPort(std::string_view target, const PortSettings& settings)
      : text_(target),
        target_(parse_socket_target(target)),
        timeout_ms_(static_cast<int>(settings.deadline.count())) {}
  ~SocketPort() override { close(); }

  std::optional<ErrorCode> open() override;
  bool is_open() const override { return fd_ >= 0; }
  WriteResult write(std::string_view bytes) override;
  void close() override;
  std::string final_problem() const override { return problem_; }

 private:
  enum class SendEnd { done, stalled, broken };
  // Sends data from *sent on until all of it is handed over, the printer takes
  // nothing for the deadline, or the connection fails (its errno in *error).
  SendEnd send_all(std::string_view data, std::size_t* sent, int* error);
  // Bytes the kernel holds that the peer has not acknowledged, or -1.
  long unacknowledged() const;
  void trim_tail();
  // Closes a connection that failed after `handed` bytes of this write went
  // to the kernel, keeps what an earlier write lost for the next connection,
  // and gives how many of the `handed` bytes count as delivered.
  std::size_t close_broken(std::size_t handed, std::string_view unsent_carry);
  // Waits until the printer has acknowledged everything or stops making
  // progress; says so in problem_ when bytes were left.
  void finish_delivery();
  void set_problem(const std::string& what) { problem_ = "socket://" + text_ + ": " + what; }

  std::string text_;
  std::optional<SocketTarget> target_;
  int fd_ = -1;
  int timeout_ms_;
  // The last bytes handed to the kernel on this connection; always holds at
  // least those it has not seen acknowledged.
  std::string tail_;
  // Bytes of earlier writes that a broken connection lost; sent first on the
  // next connection.
  std::string carry_;
  bool stalled_ = false;
  std::string problem_;
};

std::optional<ErrorCode> SocketPort::open() {
  if (fd_ >= 0) return std::nullopt;
  if (!target_) {
    problem_ = "socket: '" + text_ + "' is not HOST[:PORT]";
    return ErrorCode::kDeviceUnavailable;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int lookup = getaddrinfo(target_->host.c_str(), target_->port.c_str(), &hints, &found);
  if (lookup != 0) {
    set_problem(std::string("cannot find the host: ") + gai_strerror(lookup));
    return ErrorCode::kDeviceUnavailable;
  }

  // Every address of the name is tried in turn, all within one deadline.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  bool timed_out = false;
  int last_error = 0;
  for (const addrinfo* a = found; a != nullptr && fd_ < 0 && !timed_out; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS || error == EINTR) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
          ready = poll(&p, 1, ms_until(deadline));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
          timed_out = true;
        } else {
          socklen_t size = sizeof error;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        }
      }
    }
    if (!timed_out && error == 0) {
      fd_ = fd;
    } else {
      last_error = error;
      ::close(fd);
    }
  }
  freeaddrinfo(found);

  if (fd_ >= 0) {
    problem_.clear();
    stalled_ = false;
    tail_.clear();
    return std::nullopt;
  }
  if (timed_out || last_error == ETIMEDOUT) {
    set_problem("no connection within " + std::to_string(timeout_ms_) + " ms");
    return ErrorCode::kDeviceTimeout;
  }
  set_problem(last_error != 0 ? std::strerror(last_error) : "no address to connect to");
  return ErrorCode::kDeviceUnavailable;
}

SocketPort::SendEnd SocketPort::send_all(std::string_view data, std::size_t* sent, int* error) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  while (*sent < data.size()) {
    const ssize_t n = send(fd_, data.data() + *sent, data.size() - *sent, MSG_NOSIGNAL);
    if (n > 0) {
      tail_.append(data.data() + *sent, static_cast<std::size_t>(n));
      *sent += static_cast<std::size_t>(n);
      if (tail_.size() > kTailTrimSize) trim_tail();
      deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int wait = ms_until(deadline);
      if (wait == 0) return SendEnd::stalled;
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, wait);  // an error or hang-up shows at the next send
      continue;
    }
    *error = n < 0 ? errno : EPIPE;
    return SendEnd::broken;
  }
  return SendEnd::done;
}

long SocketPort::unacknowledged() const {
  int count = 0;
  if (ioctl(fd_, SIOCOUTQ, &count) != 0 || count < 0) return -1;
  return count;
}

void SocketPort::trim_tail() {
  const long keep = unacknowledged();
  if (keep < 0) {
    tail_.clear();  // the kernel cannot tell; a break then resends the write whole
  } else if (static_cast<std::size_t>(keep) < tail_.size()) {
    tail_.erase(0, tail_.size() - static_cast<std::size_t>(keep));
  }
}

std::size_t SocketPort::close_broken(std::size_t handed, std::string_view unsent_carry) {
  const long unacked = unacknowledged();
  std::size_t accepted = 0;
  if (unacked >= 0 && static_cast<std::size_t>(unacked) <= tail_.size()) {
    // The last `unacked` bytes of tail_ are lost; the last `handed` of tail_
    // belong to this write.
    const auto lost = static_cast<std::size_t>(unacked);
    const std::size_t lost_here = std::min(lost, handed);
    accepted = handed - lost_here;
    carry_ = tail_.substr(tail_.size() - lost, lost - lost_here);
  } else {
    carry_.clear();  // what earlier writes lost cannot be known
  }
  carry_.append(unsent_carry);
  ::close(fd_);
  fd_ = -1;
  tail_.clear();
  stalled_ = false;
  return accepted;
}

WriteResult SocketPort::write(std::string_view bytes) {
  WriteResult result;
  if (fd_ < 0) {
    if (const std::optional<ErrorCode> fault = open()) {
      result.fault = fault;
      return result;
    }
  }
  int error = 0;
  std::size_t carried = 0;
  SendEnd end = SendEnd::done;
  if (!carry_.empty()) {
    end = send_all(carry_, &carried, &error);
    if (end == SendEnd::done) carry_.clear();
  }
  std::size_t sent = 0;
  if (end == SendEnd::done) end = send_all(bytes, &sent, &error);

  switch (end) {
    case SendEnd::done:
      stalled_ = false;
      problem_.clear();
      trim_tail();
      result.accepted = sent;
      break;
    case SendEnd::stalled:
      // The kernel keeps what it took and delivers it when the printer reads.
      carry_.erase(0, carried);
      stalled_ = true;
      trim_tail();
      result.accepted = sent;
      result.fault = ErrorCode::kDeviceTimeout;
      set_problem("the printer took no byte for " + std::to_string(timeout_ms_) + " ms");
      break;
    case SendEnd::broken: {
      const std::string unsent_carry = carry_.substr(std::min(carried, carry_.size()));
      result.accepted = close_broken(sent, unsent_carry);
      result.fault = code_for_errno(error);
      set_problem(std::string("the connection broke: ") + std::strerror(error));
      break;
    }
  }
  return result;
}

void SocketPort::finish_delivery() {
  char discard[4096];
  // Bytes the printer sent us and we never read would make the kernel reset
  // the connection at close, dropping what it has not delivered yet.
  while (recv(fd_, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
  shutdown(fd_, SHUT_WR);

  long left = unacknowledged();
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  bool peer_done = false;
  while (left > 0) {
    const int wait = ms_until(deadline);
    if (wait == 0) break;
    if (peer_done) {
      poll(nullptr, 0, std::min(wait, kDrainCheckMs));
    } else {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, std::min(wait, kDrainCheckMs)) > 0) {
        const ssize_t n = recv(fd_, discard, sizeof discard, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) peer_done = true;
      }
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) break;
    const long now_left = unacknowledged();
    if (now_left < left) deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
    left = now_left;
  }
  if (left > 0) {
    set_problem("the printer did not take the last " + std::to_string(left) + " bytes");
  }
}

void SocketPort::close() {
  if (fd_ < 0) return;
  // After a stall the user gave up on, waiting again would only delay the end.
  if (!stalled_) finish_delivery();
  ::close(fd_);
  fd_ = -1;
  tail_.clear();
  stalled_ = false;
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
