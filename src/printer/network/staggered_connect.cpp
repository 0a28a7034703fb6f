/*
 * Turns an address list into one connected socket by racing non-blocking connects. The list is
 * first interleaved by family; a single loop then either starts the next address or polls the
 * attempts still pending, until one connects, all have failed or the deadline passes. Pending
 * sockets are owned by a local vector, so returning closes the losers.
 */
#include "printer/network/staggered_connect.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kestravo {

std::vector<const addrinfo*> connection_order(const addrinfo* addresses) {
  std::vector<const addrinfo*> first;
  std::vector<const addrinfo*> other;
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    (a->ai_family == addresses->ai_family ? first : other).push_back(a);
  }
  std::vector<const addrinfo*> order;
  order.reserve(first.size() + other.size());
  // With three addresses in first and one in other the order is first 0, other 0, first 1, first
  // 2.
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

ConnectOutcome connect_staggered(const addrinfo* addresses, const TimeSource& time,
                                 Clock::time_point deadline, std::chrono::milliseconds stagger) {
  const std::vector<const addrinfo*> order = connection_order(addresses);
  ConnectOutcome outcome;
  std::vector<UniqueFd> pending;
  std::size_t next = 0;
  Clock::time_point next_start = time.now();
  for (;;) {
    // The next address, when the attempts so far have had their stagger or
    // have all failed.
    if (next < order.size() && (pending.empty() || time.now() >= next_start)) {
      // Advancing next before the attempt means an address that fails is not tried again.
      const addrinfo* a = order[next++];
      UniqueFd fd(
          socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
      if (!fd) {
        outcome.error = errno;
        continue;
      }
      if (connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
        outcome.socket = std::move(fd);
        return outcome;
      }
      // A connect interrupted by a signal goes on in the background, so EINTR is waited for like
      // EINPROGRESS.
      if (errno != EINPROGRESS && errno != EINTR) {
        outcome.error = errno;
        continue;
      }
      pending.push_back(std::move(fd));
      next_start = time.now() + stagger;
      continue;
    }
    if (pending.empty()) return outcome;  // every address failed
    if (time.now() >= deadline) {
      outcome.timed_out = true;
      return outcome;
    }
    std::vector<pollfd> fds;
    fds.reserve(pending.size());
    for (const UniqueFd& fd : pending) fds.push_back({fd.get(), POLLOUT, 0});
    const Clock::time_point wake = next < order.size() ? std::min(deadline, next_start) : deadline;
    // A wait that ends without a ready socket goes back to the top, which starts the next address
    // or notices the deadline.
    if (wait_for_any(fds, wake) != WaitResult::kReady) continue;
    // Going backwards keeps fds[i] and pending[i] the same attempt after an erase, which shifts
    // only later entries.
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      // poll reports a failed connect as ready too; SO_ERROR tells it from a success.
      if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error == 0) {
        outcome.socket = std::move(pending[i]);
        return outcome;
      }
      outcome.error = error;
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      next_start = time.now();  // a failed attempt gives its turn to the next address
    }
  }
}

}  // namespace kestravo
