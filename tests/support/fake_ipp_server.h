// A print server of the tests' own on a loopback port, for answers a real
// CUPS server never gives: job states outside the standard's list, a
// status such as successful-ok-ignored-subscriptions, names with control
// characters, an answer that is not IPP. It speaks HTTP/1.1 (keep-alive,
// "100 Continue", chunked bodies) and decodes and encodes IPP with the CUPS
// library; each request is handed to the test's answer function, one
// connection at a time, on a thread of its own.
//
// Errors: listening() is false when no port could be had; nothing throws.
#pragma once

#include <cups/ipp.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace kestravo::test_support {

class FakeIppServer {
 public:
  // The answer to one request: an IPP message that the server sends and then
  // deletes, or nullptr for an answer that is not IPP. `document` is what
  // followed the request's attributes (Send-Document's data).
  using Answer = std::function<ipp_t*(ipp_t* request, const std::string& document)>;

  explicit FakeIppServer(Answer answer);
  ~FakeIppServer();
  FakeIppServer(const FakeIppServer&) = delete;
  FakeIppServer& operator=(const FakeIppServer&) = delete;

  bool listening() const { return port_ != 0; }
  // "127.0.0.1:PORT", for CUPS_SERVER.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // How many requests carried a document.
  int documents() const { return documents_; }

 private:
  void serve();
  // Serves one connection until it closes; false when the server is to end.
  bool serve_connection(int fd);

  Answer answer_;
  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  int port_ = 0;
  std::atomic<int> documents_{0};
  std::thread thread_;
};

// A response to `request` with `status`, the usual operation attributes
// (charset, language) already in it.
ipp_t* ipp_answer(ipp_t* request, ipp_status_t status);

}  // namespace kestravo::test_support
