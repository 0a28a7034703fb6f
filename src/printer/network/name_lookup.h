// The name lookup of a print server, under the port's deadline.
//
// getaddrinfo itself takes no deadline and may wait for a name server for
// many seconds, so the lookup runs asynchronously (glibc's getaddrinfo_a):
// the port waits for it until the deadline and, when it has not answered,
// keeps it so that the retry waits on for the same answer. glibc runs the
// lookup on helper threads that block every signal, so no thread of the port
// can ever run the program's signal handlers. No notification is asked for
// (a SIGEV_THREAD notification would run on a thread with signals unblocked);
// the port waits with gai_suspend.
//
// A lookup that nobody waits for any more (the port closed or gone, the
// target changed) cannot be freed while glibc still works on it: it is kept
// in a list of abandoned lookups and freed by the next lookup to start once
// it has ended.
#pragma once

#include <netdb.h>

#include <memory>
#include <string>

#include "base/fd_wait.h"

namespace kestravo {

struct AddressesDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, AddressesDeleter>;

class NameLookup {
 public:
  // Starts looking up `host` (a name) for the numeric service `port`; null
  // when glibc cannot start it (its status in *status).
  static std::unique_ptr<NameLookup> start(const std::string& host, const std::string& port,
                                           int* status);
  // Hands a lookup still running to the list of abandoned ones.
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  const std::string& host() const { return request_->host; }
  const std::string& port() const { return request_->port; }
  // Waits for the answer until the deadline; false when there is none yet.
  bool wait(Clock::time_point deadline);
  // Once wait() said true: getaddrinfo's status, and the addresses found.
  int status() const;
  Addresses take_addresses();

  // The request as glibc holds it: every pointer in `control` points into
  // this, so it lives until the lookup has ended.
  struct Request {
    std::string host;
    std::string port;
    addrinfo hints{};
    gaicb control{};
  };

 private:
  explicit NameLookup(std::unique_ptr<Request> request) : request_(std::move(request)) {}
  std::unique_ptr<Request> request_;
};

}  // namespace kestravo
