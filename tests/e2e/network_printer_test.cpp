// The built program printing to a print server over raw TCP and to a print
// queue through lp: the same bytes as a file printer gets. Loopback only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"

namespace kestravo::e2e {
namespace {

// Runs the large flag without captions (L, ENTER) and returns the exit status.
std::optional<ExitStatus> print_large_flag(ProgramRun& run, const ProgramRun::Start& how) {
  std::string error;
  if (!run.start(how, &error)) {
    ADD_FAILURE() << error;
    return std::nullopt;
  }
  PtyDriver& d = run.driver();
  if (!reach_menu(d) || !d.write("L\r") || !wait_for_prompt(d, large_flag_screen(), 20, 48) ||
      !d.write("\r")) {
    ADD_FAILURE() << d.dump();
    return std::nullopt;
  }
  return d.wait_exit();
}

// What a file printer receives for the same answers.
std::string file_printout() {
  ProgramRun run(kBinary);
  const auto status = print_large_flag(run, {});
  EXPECT_EQ(status, exited_with(0));
  return run.printer_bytes().value_or("");
}

// A print server on 127.0.0.1 that takes one connection and keeps every byte
// until the sender closes.
class LoopbackPrintServer {
 public:
  LoopbackPrintServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    reader_ = std::thread([this] {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      char buffer[4096];
      for (ssize_t n; (n = read(connection, buffer, sizeof buffer)) > 0;)
        received_.append(buffer, n);
      close(connection);
    });
  }
  ~LoopbackPrintServer() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
    if (reader_.joinable()) reader_.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  // Waits for the sender to close, then gives what arrived.
  const std::string& received() {
    if (reader_.joinable()) reader_.join();
    return received_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::string received_;
};

TEST(NetworkPrinter, PrintServerOverRawTcpGetsWhatAFilePrinterGets) {
  const std::string expected = file_printout();
  ASSERT_EQ(expected.size(), 14109u);

  LoopbackPrintServer server;
  ASSERT_NE(server.port(), 0) << "no loopback listener";
  ProgramRun run(kBinary);
  ProgramRun::Start how;
  how.env = {{"KESTRAVO_PRINTER", "socket://127.0.0.1:" + std::to_string(server.port())}};
  EXPECT_EQ(print_large_flag(run, how), exited_with(0)) << run.driver().dump();
  EXPECT_EQ(server.received(), expected);
}

TEST(NetworkPrinter, PrintQueueGetsTheJobThroughLp) {
  const std::string expected = file_printout();
  // A stand-in for lp that checks its arguments and keeps the job, or fails
  // at the end as a queue that does not exist does.
  struct Case {
    const char* name;
    const char* lp_script;
    bool job_kept;
    const char* stderr_text;  // the line after the screen is left, or ""
  } const kCases[] = {
      {"a queue that takes the job",
       "#!/bin/sh\n[ \"$*\" = \"-d dotq -o raw\" ] || exit 3\ncat > \"$LP_JOB\"\n", true, ""},
      {"a queue that refuses it at the end",
       "#!/bin/sh\ncat > /dev/null\necho 'lp: Error - The printer or class does not exist.' >&2\n"
       "exit 1\n",
       false, "The printer or class does not exist."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(kBinary);
    const std::string lp = run.write_file("lp", c.lp_script);
    ASSERT_FALSE(lp.empty());
    ASSERT_EQ(chmod(lp.c_str(), 0755), 0);
    ProgramRun::Start how;
    how.capture_stderr = true;
    const char* path = std::getenv("PATH");
    how.env = {{"KESTRAVO_PRINTER", "cups:dotq"},
               {"PATH", run.folder() + ":" + (path ? path : "/usr/bin:/bin")},
               {"LP_JOB", run.folder() + "/job.prn"}};
    EXPECT_EQ(print_large_flag(run, how), exited_with(0)) << run.driver().dump();
    if (c.job_kept) {
      std::string job;
      std::FILE* f = std::fopen((run.folder() + "/job.prn").c_str(), "rb");
      ASSERT_NE(f, nullptr) << "lp kept no job";
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) job.append(buffer, n);
      std::fclose(f);
      EXPECT_EQ(job, expected);
    }
    const std::string stderr_text = run.driver().stderr_text();
    if (*c.stderr_text == '\0') {
      EXPECT_EQ(stderr_text, "");
    } else {
      EXPECT_NE(stderr_text.find(c.stderr_text), std::string::npos) << stderr_text;
      EXPECT_EQ(std::count(stderr_text.begin(), stderr_text.end(), '\n'), 1) << stderr_text;
    }
  }
}

}  // namespace
}  // namespace kestravo::e2e
