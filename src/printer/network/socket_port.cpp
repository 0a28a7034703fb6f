// The raw TCP printer port (socket://HOST[:PORT]). What it reports and why is
// described in network_ports.h.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "base/fd_wait.h"
#include "base/report_text.h"
#include "base/unique_fd.h"
#include "printer/network/acknowledged_bytes.h"
#include "printer/network/name_lookup.h"
#include "printer/network/network_ports.h"
#include "printer/network/staggered_connect.h"
#include "printer/port_faults.h"
#include "printer/progress_wait.h"

namespace kestravo {

namespace {

using std::chrono::milliseconds;

// After ESC a printer that sends data back is read until it has acknowledged
// every byte, for at most this long, and no longer than it goes without
// progress for this (or the deadline when that is shorter).
constexpr milliseconds kLeaveLimit{5000};
constexpr milliseconds kLeaveQuiet{1000};

class SocketPort final : public Port {
 public:
  SocketPort(std::string_view target, const PortSettings& settings)
      : text_(target),
        target_(parse_socket_target(target)),
        deadline_(settings.deadline),
        time_(*settings.time) {}
  ~SocketPort() override { close(); }

  std::optional<ErrorCode> open() override;
  bool is_open() const override { return static_cast<bool>(socket_); }
  WriteResult write(std::string_view bytes) override;
  std::optional<ErrorCode> finish() override;
  void close() override;
  std::string final_problem() const override { return problem_; }
  std::optional<std::uint64_t> unconfirmed() const override { return window_; }
  // A stall keeps the connection, and the kernel delivers what it holds. A
  // print server that restarted, or a new connection after a reset, has lost
  // what it had not printed: the job goes on at the line.
  Continuation after_fault() override {
    if (socket_) return {};
    return {Continuation::From::kLine, window_};
  }

 private:
  enum class SendEnd { kDone, kStalled, kBroken };
  // The addresses of the target, looked up within the deadline; on failure
  // the fault, with problem_ set.
  std::optional<ErrorCode> find_addresses(Clock::time_point deadline, Addresses* found);
  // Sends data from *sent on until all of it is handed over, the printer
  // makes no progress for the deadline, or the connection fails (its errno
  // in *error).
  SendEnd send_all(std::string_view data, std::size_t* sent, int* error);
  // Waits until the socket has room, the printer sent something (which is
  // read and dropped), or it is time to look at the acknowledgements again.
  void wait_for_room(Clock::time_point until);
  // Waits until the printer sent something (which is read and dropped) or it
  // is time to look at the acknowledgements again.
  void wait_for_acknowledgement(Clock::time_point until);
  // Waits until the printer has acknowledged every byte handed over, making
  // progress at least every `quiet`; the bytes it has not acknowledged then
  // (-1 when the kernel cannot tell). kFailed: the connection broke, its
  // errno in *error. Without `error` only a break that reading from the
  // printer met ends the wait, and the socket's pending error is left
  // unread.
  ProgressEnd wait_acknowledged(milliseconds quiet, Clock::time_point limit, long* left,
                                int* error);
  // Whether the printer acknowledged more since *seen (updated).
  bool acknowledged_more(std::optional<std::uint64_t>* seen) const;
  // Sends `bytes` and says how that ended.
  WriteResult send_bytes(std::string_view bytes);
  // Bytes of the job the kernel holds that the printer has not acknowledged,
  // or -1 when the kernel cannot tell.
  long unacknowledged() const { return sent_.unacknowledged(acknowledged_count(socket_.get())); }
  // The window (unconfirmed()) as the acknowledgements now stand.
  void update_window();
  // Closes a connection that failed after `handed` bytes of this write went
  // to the kernel: what the printer did not acknowledge becomes the window
  // (unconfirmed()) the channel resumes from. Gives `handed`: every byte
  // handed over counts as taken.
  std::size_t close_broken(std::size_t handed, int error);
  // Reads and drops what the printer sent: a printer that talks and is not
  // read stops reading in turn, and unread bytes at close would make the
  // kernel reset the connection and drop what it has not delivered. False
  // once the printer has closed its side.
  bool discard_input();
  // After ESC: the end of the stream sent, and the printer read until it has
  // acknowledged everything, stops making progress, or the time is up.
  void drain_before_leaving();
  // The end of the job: the printer sees the end of the stream after the
  // last byte (once, at the first call).
  void shut_sending();
  // After the end of the job was sent and acknowledged: waits, under the
  // deadline, until the print server closes its side. A reset first is 68
  // (the connection let go), a server that keeps it open 24 (kept).
  std::optional<ErrorCode> wait_end_of_stream();
  void drop_connection();
  void set_problem(const std::string& what) {
    problem_ = "socket://" + printable_for_report(text_) + ": " + what;
  }

  std::string text_;
  std::optional<SocketTarget> target_;
  milliseconds deadline_;
  // Reads the deadlines; the waits on the socket are the kernel's, so it is
  // the real clock wherever they run.
  TimeSource& time_;
  UniqueFd socket_;
  // A name lookup that the deadline cut short; the retry waits on for it.
  std::unique_ptr<NameLookup> lookup_;
  bool shut_ = false;  // the end of the job was sent (shutdown)
  // What this connection handed to the kernel and the printer acknowledged.
  AcknowledgedBytes sent_;
  bool peer_done_ = false;
  bool peer_talked_ = false;  // the printer sent bytes on this connection
  int input_error_ = 0;       // how reading from the printer failed, if it did
  std::string problem_;
  // Of the bytes handed over, how many the printer had not acknowledged when
  // last looked at (all of this connection's when the kernel cannot tell).
  std::uint64_t window_ = 0;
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
    if (!lookup_ || lookup_->host() != target_->host || lookup_->port() != target_->port) {
      lookup_ = NameLookup::start(target_->host, target_->port, &status);
    }
    if (!lookup_) {
      set_problem(std::string("cannot start the name lookup: ") + gai_strerror(status));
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
  const Clock::time_point deadline = time_.now() + deadline_;
  Addresses found;
  if (const std::optional<ErrorCode> fault = find_addresses(deadline, &found)) return fault;

  ConnectOutcome connected = connect_staggered(found.get(), time_, deadline);
  if (connected.socket) {
    socket_ = std::move(connected.socket);
    problem_.clear();
    sent_.start(acknowledged_count(socket_.get()).value_or(0));
    shut_ = false;
    peer_done_ = false;
    peer_talked_ = false;
    input_error_ = 0;
    return std::nullopt;
  }
  if (connected.timed_out || connected.error == ETIMEDOUT) {
    set_problem("no connection within " + std::to_string(deadline_.count()) + " ms");
    return ErrorCode::kDeviceTimeout;
  }
  set_problem(connected.error != 0 ? std::strerror(connected.error) : "no address to connect to");
  return ErrorCode::kDeviceUnavailable;
}

bool SocketPort::acknowledged_more(std::optional<std::uint64_t>* seen) const {
  const std::optional<std::uint64_t> now = acknowledged_count(socket_.get());
  const bool more = now && (!*seen || *now > **seen);
  *seen = now;
  return more;
}

void SocketPort::wait_for_room(Clock::time_point until) {
  // The kernel signals room only once a third of its buffer has drained,
  // which a slow printer takes long for: the wait wakes now and then to look
  // at the acknowledgements.
  const Clock::time_point wake = next_check(time_, until, kAcknowledgementCheck);
  const short events = static_cast<short>(POLLOUT | (peer_done_ ? 0 : POLLIN));
  short revents = 0;
  if (wait_for_fd(socket_.get(), events, wake, &revents) == WaitResult::kReady &&
      (revents & POLLIN)) {
    discard_input();
  }
}

void SocketPort::wait_for_acknowledgement(Clock::time_point until) {
  const Clock::time_point next = next_check(time_, until, kAcknowledgementCheck);
  if (peer_done_) {
    time_.sleep_until(next);  // nothing can arrive to wake the wait
  } else if (wait_for_fd(socket_.get(), POLLIN, next) == WaitResult::kReady) {
    discard_input();
  }
}

SocketPort::SendEnd SocketPort::send_all(std::string_view data, std::size_t* sent, int* error) {
  std::optional<std::uint64_t> acknowledged = acknowledged_count(socket_.get());
  // Sends until the kernel has no room: progress when it took bytes, or when
  // the printer acknowledged more (a slow but steady printer is never
  // stalled).
  const auto send_more = [&] {
    bool progress = false;
    while (*sent < data.size()) {
      // MSG_NOSIGNAL: a broken connection is EPIPE here whatever the
      // program's SIGPIPE disposition.
      const ssize_t n = send(socket_.get(), data.data() + *sent, data.size() - *sent, MSG_NOSIGNAL);
      if (n > 0) {
        *sent += static_cast<std::size_t>(n);
        sent_.handed(static_cast<std::uint64_t>(n));
        progress = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      *error = n < 0 ? errno : EPIPE;
      return Progress::kFailed;
    }
    if (*sent == data.size()) return Progress::kDone;
    discard_input();
    if (input_error_ != 0) {
      *error = input_error_;
      return Progress::kFailed;
    }
    if (acknowledged_more(&acknowledged)) progress = true;
    return progress ? Progress::kMade : Progress::kNone;
  };
  // An error or hang-up shows at the next send.
  const auto wait = [&](Clock::time_point until) {
    wait_for_room(until);
    return Progress::kNone;
  };
  switch (wait_for_progress(time_, deadline_, send_more, wait)) {
    case ProgressEnd::kDone:
      return SendEnd::kDone;
    case ProgressEnd::kStalled:
      return SendEnd::kStalled;
    case ProgressEnd::kFailed:
      break;
  }
  return SendEnd::kBroken;
}

ProgressEnd SocketPort::wait_acknowledged(milliseconds quiet, Clock::time_point limit, long* left,
                                          int* error) {
  std::optional<long> before;
  const auto look = [&] {
    *left = unacknowledged();
    const bool progress = before && *left < *before;
    before = *left;
    if (*left == 0) return Progress::kDone;
    int broke = input_error_;
    socklen_t size = sizeof broke;
    if (broke == 0 && error != nullptr) {
      getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &broke, &size);
    }
    if (broke != 0) {
      if (error != nullptr) *error = broke;
      return Progress::kFailed;
    }
    if (*left < 0) return Progress::kDone;  // the kernel cannot tell: nothing to wait for
    return progress ? Progress::kMade : Progress::kNone;
  };
  const auto wait = [&](Clock::time_point until) {
    wait_for_acknowledgement(until);
    return Progress::kNone;
  };
  return wait_for_progress(time_, quiet, look, wait, limit);
}

void SocketPort::update_window() {
  const long keep = unacknowledged();
  window_ = keep < 0 ? sent_.handed() : static_cast<std::uint64_t>(keep);
}

std::size_t SocketPort::close_broken(std::size_t handed, int error) {
  // What the printer did not acknowledge is the window the channel resumes
  // from; nothing is carried to the next connection.
  const long unacked = unacknowledged();
  const std::uint64_t lost = unacked >= 0 ? static_cast<std::uint64_t>(unacked)
                                          : std::max<std::uint64_t>(sent_.handed(), handed);
  set_problem(std::string("the connection broke (") + std::strerror(error) + ") with " +
              std::to_string(lost) + " bytes not acknowledged");
  drop_connection();
  window_ = lost;
  return handed;
}

void SocketPort::drop_connection() {
  socket_.reset();
  window_ = 0;
  sent_.start(0);
  shut_ = false;
  peer_done_ = false;
  peer_talked_ = false;
  input_error_ = 0;
}

WriteResult SocketPort::send_bytes(std::string_view bytes) {
  WriteResult result;
  int error = 0;
  std::size_t sent = 0;
  switch (send_all(bytes, &sent, &error)) {
    case SendEnd::kDone:
      problem_.clear();
      update_window();
      result.accepted = sent;
      break;
    case SendEnd::kStalled:
      // The kernel keeps what it took and delivers it when the printer reads.
      update_window();
      result.accepted = sent;
      result.fault = ErrorCode::kDeviceTimeout;
      set_problem("the printer took no byte for " + std::to_string(deadline_.count()) + " ms");
      break;
    case SendEnd::kBroken:
      result.accepted = close_broken(sent, error);
      result.fault = code_for_errno(error);
      break;
  }
  return result;
}

WriteResult SocketPort::write(std::string_view bytes) {
  if (!socket_) {
    if (const std::optional<ErrorCode> fault = open()) return {0, fault};
  }
  return send_bytes(bytes);
}

bool SocketPort::discard_input() {
  std::array<char, 4096> discard;
  while (!peer_done_) {
    const ssize_t n = recv(socket_.get(), discard.data(), discard.size(), MSG_DONTWAIT);
    if (n > 0) {
      peer_talked_ = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    peer_done_ = true;
    // recv reports a reset once, taking it from SO_ERROR: kept for finish().
    if (n < 0) input_error_ = errno;
  }
  return !peer_done_;
}

std::optional<ErrorCode> SocketPort::finish() {
  // Nothing printed, or all of it delivered; after a break the channel sends
  // again what the printer may have lost, through write().
  if (!socket_) return std::nullopt;
  discard_input();
  shut_sending();

  // The printer must acknowledge every byte, making progress within each
  // deadline.
  long left = 0;
  int error = 0;
  switch (wait_acknowledged(deadline_, kNoDeadline, &left, &error)) {
    case ProgressEnd::kDone:
      break;
    case ProgressEnd::kFailed:
      close_broken(0, error);
      return code_for_errno(error);
    case ProgressEnd::kStalled:
      // The connection stays: the kernel delivers what it holds when the
      // printer reads again, and the retry waits on.
      set_problem("the printer took no byte for " + std::to_string(deadline_.count()) + " ms");
      window_ = static_cast<std::uint64_t>(left);
      return ErrorCode::kDeviceTimeout;
  }
  // Every byte acknowledged: the print server closes its side once it has
  // the whole job, and only then is the job its own.
  if (const std::optional<ErrorCode> fault = wait_end_of_stream()) return fault;
  drop_connection();
  problem_.clear();
  return std::nullopt;
}

std::optional<ErrorCode> SocketPort::wait_end_of_stream() {
  // A server that goes on talking is read until the deadline, no longer.
  const Clock::time_point until = time_.now() + deadline_;
  while (!peer_done_ && time_.now() < until) {
    if (wait_for_fd(socket_.get(), POLLIN, until) == WaitResult::kTimedOut) break;
    discard_input();
  }
  if (input_error_ != 0) {
    // A reset before the end of the stream: the server may have dropped
    // what it acknowledged. Nothing is in doubt that TCP can name.
    const int error = input_error_;
    drop_connection();
    set_problem(std::string("the print server broke the connection (") + std::strerror(error) +
                ") before it closed its end; every byte had been acknowledged");
    return code_for_errno(error);
  }
  if (!peer_done_) {
    // The connection stays; the retry waits again.
    window_ = 0;
    set_problem("the print server did not close the connection within " +
                std::to_string(deadline_.count()) + " ms after the end of the job");
    return ErrorCode::kDeviceTimeout;
  }
  return std::nullopt;
}

void SocketPort::shut_sending() {
  if (shut_) return;
  ::shutdown(socket_.get(), SHUT_WR);
  shut_ = true;
}

void SocketPort::drain_before_leaving() {
  // What closing would send too, but the socket stays open for reading.
  shut_sending();
  long left = 0;
  wait_acknowledged(std::min(deadline_, kLeaveQuiet), time_.now() + kLeaveLimit, &left, nullptr);
}

void SocketPort::close() {
  if (!socket_) return;
  // A job left before its end (ESC at the error trap, the program ending on
  // a fault). Closing hands the rest to the kernel, which goes on sending it
  // unless the printer sends anything more: data arriving on a closed socket
  // makes the kernel reset the connection, and what it still held is lost.
  // So a printer that talks is read for a while first.
  discard_input();
  if (unacknowledged() > 0 && peer_talked_ && !peer_done_) drain_before_leaving();
  const long left = unacknowledged();
  if (left > 0 && peer_talked_ && !peer_done_) {
    set_problem(std::to_string(left) +
                " bytes were not yet acknowledged by the printer when the program ended; they "
                "are lost, since the printer sends data back");
  } else if (left > 0) {
    set_problem(std::to_string(left) +
                " bytes were not yet acknowledged by the printer when the program ended; the "
                "system goes on sending them");
  } else if (left == 0) {
    problem_.clear();  // a stall that has passed: every byte sent has arrived
  }
  drop_connection();
}
}  // namespace

std::unique_ptr<Port> make_socket_port(std::string_view target, const PortSettings& settings) {
  return std::make_unique<SocketPort>(target, settings);
}

}  // namespace kestravo
