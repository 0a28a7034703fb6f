/*
 * Checks the order of the addresses without opening a socket, then the race itself against real
 * loopback listeners. Both tests build their input with AddressList, whose entries are linked when
 * list() is called. The race test first makes one address silent by filling its backlog and finds
 * a port that refuses, then runs its cases against the real clock, so the case that cannot connect
 * takes the full second of its deadline.
 */
#include "printer/network/staggered_connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/loopback_print_server.h"

namespace kestravo {
namespace {

using std::chrono::milliseconds;

// A hand-made address list, in the order given.
class AddressList {
 public:
  // Leaves ai_addr and ai_next unset: a later add() may move both vectors' elements, and pointers
  // taken here would dangle. The new elements start zeroed, so the protocol, the flags and the
  // IPv6 scope need no setting.
  void add(int family, const char* text, int port) {
    auto& storage = storage_.emplace_back();
    auto& entry = entries_.emplace_back();
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET6, text, &a->sin6_addr);
      entry.ai_addrlen = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, text, &a->sin_addr);
      entry.ai_addrlen = sizeof *a;
    }
    entry.ai_family = family;
    entry.ai_socktype = SOCK_STREAM;
  }
  // Links the entries afresh on each call. The result points into this object and holds until the
  // next add() or the object's end.
  const addrinfo* list() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].ai_addr = reinterpret_cast<sockaddr*>(&storage_[i]);
      entries_[i].ai_next = i + 1 < entries_.size() ? &entries_[i + 1] : nullptr;
    }
    return entries_.empty() ? nullptr : entries_.data();
  }

 private:
  std::vector<sockaddr_storage> storage_;
  std::vector<addrinfo> entries_;
};

std::string address_of(const addrinfo* a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a->ai_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
              sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text,
              sizeof text);
  }
  return text;
}

TEST(StaggeredConnect, FamiliesAlternateStartingWithTheFirstAddress) {
  struct Case {
    const char* name;
    std::vector<const char*> given;  // "6:" marks IPv6
    std::vector<std::string> tried;
  } const kCases[] = {
      {"one family", {"127.0.0.2", "127.0.0.3"}, {"127.0.0.2", "127.0.0.3"}},
      {"IPv6 first", {"6:::2", "6:::3", "127.0.0.2"}, {"::2", "127.0.0.2", "::3"}},
      {"IPv4 first", {"127.0.0.2", "127.0.0.3", "6:::2"}, {"127.0.0.2", "::2", "127.0.0.3"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AddressList addresses;
    for (const char* text : c.given) {
      // The mark is two characters long, so "6:::2" is added as the IPv6 address "::2".
      const bool v6 = std::strncmp(text, "6:", 2) == 0;
      addresses.add(v6 ? AF_INET6 : AF_INET, v6 ? text + 2 : text, 9100);
    }
    std::vector<std::string> tried;
    for (const addrinfo* a : connection_order(addresses.list())) tried.push_back(address_of(a));
    EXPECT_EQ(tried, c.tried);
  }
}

// An address whose listener drops connection attempts (its backlog full,
// never accepting) costs the stagger, not the deadline: the next address is
// tried beside it. With nothing else to try the deadline ends the wait.
TEST(StaggeredConnect, SilentAddressDoesNotSpendTheDeadline) {
  // Filled in by loopback_listener; the fillers and the silent cases below must aim at this same
  // port.
  int port = 0;
  const UniqueFd silent = test_support::loopback_listener(AF_INET, 0, 0, &port, "127.0.0.2");
  ASSERT_TRUE(silent) << std::strerror(errno);
  AddressList fill;
  fill.add(AF_INET, "127.0.0.2", port);
  std::vector<UniqueFd> fillers;
  // Opens connections that nobody accepts until one stays unfinished. They are kept in fillers
  // because closing them could free places in the backlog; the limit of 16 ends the loop if it
  // never fills.
  for (bool full = false; !full && fillers.size() < 16;) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int result = connect(fd.get(), fill.list()->ai_addr, fill.list()->ai_addrlen);
    pollfd waiting{fd.get(), POLLOUT, 0};
    // An attempt still not writable after 200 ms was dropped. One that connected at once is not
    // polled, and one that finishes during the poll only uses up a place.
    full = result != 0 && poll(&waiting, 1, 200) == 0;
    fillers.push_back(std::move(fd));
  }
  ASSERT_LT(fillers.size(), 16u) << "the backlog never filled";
  int open_port = 0;
  const UniqueFd listening =
      test_support::loopback_listener(AF_INET, 4, 0, &open_port, "127.0.0.3");
  ASSERT_TRUE(listening);
  const int closed_port = test_support::unused_loopback_port();

  // A refused attempt gives its turn to the next address at once: with a
  // stagger longer than the deadline, only that reaches the second address.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> addresses;
    milliseconds stagger;
    bool connects;
  } const kCases[] = {
      {"silent, then listening",
       {{"127.0.0.2", port}, {"127.0.0.3", open_port}},
       kConnectStagger,
       true},
      {"refused, then listening",
       {{"127.0.0.1", closed_port}, {"127.0.0.3", open_port}},
       milliseconds(60000),
       true},
      {"silent only", {{"127.0.0.2", port}}, kConnectStagger, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AddressList addresses;
    for (const auto& [text, at] : c.addresses) addresses.add(AF_INET, text, at);
    // Taken anew for each case. With the 250 ms stagger the listening address still has about 750
    // ms left after the silent one.
    const auto deadline = Clock::now() + milliseconds(1000);
    const ConnectOutcome outcome =
        connect_staggered(addresses.list(), real_time(), deadline, c.stagger);
    EXPECT_EQ(static_cast<bool>(outcome.socket), c.connects);
    // In these cases a missing connection must come from the deadline, not from every address
    // failing early.
    EXPECT_EQ(outcome.timed_out, !c.connects);
    if (!c.connects) {
      // Guards against giving up before the time is over.
      EXPECT_GE(Clock::now(), deadline);
    }
    if (outcome.socket) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      // getpeername fails on a socket that is not connected, so this also proves the connection
      // was really made.
      ASSERT_EQ(getpeername(outcome.socket.get(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
      // The port shows which address won: the listening one, not the silent or the refused one.
      EXPECT_EQ(ntohs(peer.sin_port), open_port);
    }
  }
}

}  // namespace
}  // namespace kestravo
