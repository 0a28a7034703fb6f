// Connecting to the addresses of a print server one after another, with a
// short stagger and the earlier attempts left running (the way RFC 8305
// races the addresses of a name): an address that drops connection attempts
// costs a quarter of a second, not the whole deadline, and every retry
// reaches the address that answers. The families alternate, starting with
// the first address's, so that a broken IPv6 beside a working IPv4 (or the
// reverse) is passed at once.
#pragma once

#include <netdb.h>

#include <chrono>
#include <vector>

#include "base/clock.h"
#include "base/fd_wait.h"
#include "base/unique_fd.h"

namespace kestravo {

// How long an attempt has alone before the next address is tried beside it.
inline constexpr std::chrono::milliseconds kConnectStagger{250};

// The addresses in the order they are tried: families alternating, each
// family in the order given.
std::vector<const addrinfo*> connection_order(const addrinfo* addresses);

struct ConnectOutcome {
  UniqueFd socket;         // connected (non-blocking, close-on-exec), or empty
  bool timed_out = false;  // attempts were still waiting at the deadline
  int error = 0;           // the last attempt's failure, when none connected
};

// The first connection any address makes by `deadline` on `time` (the real
// clock: the waits are the kernel's); the other attempts
// are abandoned.
ConnectOutcome connect_staggered(const addrinfo* addresses, const TimeSource& time,
                                 Clock::time_point deadline,
                                 std::chrono::milliseconds stagger = kConnectStagger);

}  // namespace kestravo
