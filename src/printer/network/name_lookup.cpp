#include "printer/network/name_lookup.h"

#include <signal.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace kestravo {

namespace {

bool running(NameLookup::Request& request) {
  return gai_error(&request.control) == EAI_INPROGRESS;
}

// Lookups that were left while glibc still worked on them. The list is never
// destroyed: at the program's end a helper thread may still be writing into
// one of them.
class Abandoned {
 public:
  static Abandoned& list() {
    static auto* const one = new Abandoned;  // deliberately never deleted
    return *one;
  }
  void add(std::unique_ptr<NameLookup::Request> request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  // Frees the ones that have ended.
  void free_ended() {
    std::lock_guard lock(mutex_);
    std::erase_if(requests_, [](const std::unique_ptr<NameLookup::Request>& request) {
      if (running(*request)) return false;
      freeaddrinfo(request->control.ar_result);
      return true;
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<NameLookup::Request>> requests_;
};

}  // namespace

std::unique_ptr<NameLookup> NameLookup::start(const std::string& host, const std::string& port,
                                              int* status) {
  Abandoned::list().free_ended();
  auto request = std::make_unique<Request>();
  request->host = host;
  request->port = port;
  request->hints.ai_family = AF_UNSPEC;
  request->hints.ai_socktype = SOCK_STREAM;
  request->hints.ai_flags = AI_NUMERICSERV;
  request->control.ar_name = request->host.c_str();
  request->control.ar_service = request->port.c_str();
  request->control.ar_request = &request->hints;
  gaicb* list[] = {&request->control};
  sigevent none{};
  none.sigev_notify = SIGEV_NONE;
  *status = getaddrinfo_a(GAI_NOWAIT, list, 1, &none);
  if (*status != 0) return nullptr;
  return std::unique_ptr<NameLookup>(new NameLookup(std::move(request)));
}

NameLookup::~NameLookup() {
  if (!request_) return;
  if (running(*request_) && gai_cancel(&request_->control) != EAI_CANCELED) {
    Abandoned::list().add(std::move(request_));
    return;
  }
  freeaddrinfo(request_->control.ar_result);
}

bool NameLookup::wait(Clock::time_point deadline) {
  for (;;) {
    if (!running(*request_)) return true;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{
        static_cast<time_t>(whole.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole).count())};
    const gaicb* list[] = {&request_->control};
    // Ends when the lookup is done, at the timeout, or on a signal: each is
    // looked at again above.
    gai_suspend(list, 1, &timeout);
  }
}

int NameLookup::status() const {
  return gai_error(&request_->control);
}

Addresses NameLookup::take_addresses() {
  Addresses found(request_->control.ar_result);
  request_->control.ar_result = nullptr;
  return found;
}

}  // namespace kestravo
