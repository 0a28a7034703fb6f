/*
 * Accepts one connection at a time on a background thread and loops over its requests: the header
 * lines set how the body is read, the body is decoded as IPP, and the callback's message is
 * encoded into the reply. One Reader lasts for the whole connection, so bytes read past one
 * request begin the next. A pipe links the owner to the thread: closing its write end wakes both
 * the wait for a connection and the wait for data, and the destructor then joins.
 */
#include "support/fake_ipp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "support/loopback_print_server.h"

namespace kestravo::test_support {

namespace {

// Reads from a connection, with what is left over from the last read.
class Reader {
 public:
  Reader(int fd, int stop) : fd_(fd), stop_(stop) {}
  // More bytes into the buffer; false at the end of the connection or on stop.
  bool fill() {
    // Waiting on both descriptors lets an idle keep-alive connection end when the server stops; a
    // plain read would block the join.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
    char buffer[65536];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) return false;
    data_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  std::optional<std::string> line() {
    for (;;) {
      if (const std::size_t end = data_.find("\r\n"); end != std::string::npos) {
        std::string text = data_.substr(0, end);
        // What follows the line end stays buffered: from "A\r\nB" the call returns "A" and keeps
        // "B" for the next line() or bytes().
        data_.erase(0, end + 2);
        return text;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> bytes(std::size_t count) {
    while (data_.size() < count) {
      if (!fill()) return std::nullopt;
    }
    std::string text = data_.substr(0, count);
    data_.erase(0, count);
    return text;
  }

 private:
  int fd_;
  int stop_;
  std::string data_;
};

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL makes a client that has gone away a false result here instead of a SIGPIPE. A
    // short send is continued from `sent`.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct Cursor {
  const std::string* text;
  std::size_t at;
};

ssize_t read_ipp(void* data, ipp_uchar_t* buffer, size_t bytes) {
  auto* cursor = static_cast<Cursor*>(data);
  // Hands over no more than is left: asked for 8 bytes with 5 remaining, it gives 5, and the next
  // call gives 0, the end of the data.
  const std::size_t n = std::min(bytes, cursor->text->size() - cursor->at);
  std::copy_n(cursor->text->data() + cursor->at, n, reinterpret_cast<char*>(buffer));
  cursor->at += n;
  return static_cast<ssize_t>(n);
}

ssize_t write_ipp(void* data, ipp_uchar_t* buffer, size_t bytes) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), bytes);
  return static_cast<ssize_t>(bytes);
}

}  // namespace

ipp_t* ipp_answer(ipp_t* request, ipp_status_t status) {
  ipp_t* response = ippNewResponse(request);
  ippSetStatusCode(response, status);
  return response;
}

FakeIppServer::FakeIppServer(Answer answer) : answer_(std::move(answer)) {
  int port = 0;
  listener_ = loopback_listener(AF_INET, 8, 0, &port);
  int pipe_fds[2];
  // On failure port_ stays 0 and no thread is started, which is why the destructor checks
  // joinable().
  if (!listener_ || ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  stop_read_.reset(pipe_fds[0]);
  stop_write_.reset(pipe_fds[1]);
  port_ = port;
  // Started last, since serve() uses the listener and the stop pipe at once.
  thread_ = std::thread([this] { serve(); });
}

FakeIppServer::~FakeIppServer() {
  // Closing the write end raises a hang-up on stop_read_, which both polls take as the stop; it
  // must come before the join.
  stop_write_.reset();
  if (thread_.joinable()) thread_.join();
}

void FakeIppServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client && !serve_connection(client.get())) return;
  }
}

bool FakeIppServer::serve_connection(int fd) {
  Reader in(fd, stop_read_.get());
  for (;;) {
    const std::optional<std::string> request_line = in.line();
    if (!request_line) return true;
    std::size_t length = 0;
    bool chunked = false;
    bool expect_continue = false;
    for (;;) {
      const std::optional<std::string> header = in.line();
      if (!header) return true;
      if (header->empty()) break;
      const std::string field = lower(*header);
      // The field name with its colon is 15 characters, and stoul skips the space after it.
      // Without this header the length stays 0 and the body is empty.
      if (field.starts_with("content-length:")) length = std::stoul(field.substr(15));
      if (field.starts_with("transfer-encoding:") && field.find("chunked") != std::string::npos) {
        chunked = true;
      }
      if (field.starts_with("expect:") && field.find("100-continue") != std::string::npos) {
        expect_continue = true;
      }
    }
    // Goes out before the body is read, because the client may hold the body back until it
    // arrives.
    if (expect_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return true;
    std::string body;
    if (chunked) {
      for (;;) {
        const std::optional<std::string> size_line = in.line();
        if (!size_line) return true;
        const std::size_t size = std::stoul(*size_line, nullptr, 16);
        // The 2 extra bytes are the line end after the chunk: size line "1a" means 26 data bytes,
        // so 28 are read and 26 kept. The closing 0 chunk takes its line end too, leaving the
        // buffer at the next request.
        const std::optional<std::string> chunk = in.bytes(size + 2);
        if (!chunk) return true;
        if (size == 0) break;
        body.append(*chunk, 0, size);
      }
    } else if (const std::optional<std::string> whole = in.bytes(length)) {
      body = *whole;
    } else {
      return true;
    }
    ipp_t* request = ippNew();
    Cursor cursor{&body, 0};
    std::string answer_body;
    // IPP_STATE_DATA means the attributes were read to their end tag, so cursor.at is the first
    // byte of the document.
    if (ippReadIO(&cursor, read_ipp, 1, nullptr, request) == IPP_STATE_DATA) {
      const std::string document = body.substr(cursor.at);
      // Counted before the callback runs, so a client that has its answer already finds its
      // document in documents().
      if (!document.empty()) ++documents_;
      if (ipp_t* response = answer_(request, document)) {
        // ippWriteIO starts with the message header only from the idle state.
        ippSetState(response, IPP_STATE_IDLE);
        ippWriteIO(&answer_body, write_ipp, 1, nullptr, response);
        ippDelete(response);
      } else {
        answer_body = "this is not an IPP message";
      }
    }
    // The request stays the server's own: the callback may read it but must not delete or keep it.
    ippDelete(request);
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                          std::to_string(answer_body.size()) + "\r\n\r\n" + answer_body)) {
      return true;
    }
  }
}

}  // namespace kestravo::test_support
