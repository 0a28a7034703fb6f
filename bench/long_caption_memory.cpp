// Peak memory printing the large flag with a 100 MB caption line: the line
// is held once, so the peak stays within its size and 16 MB, to a file: printer
// and to a socket:// print server (a port that resumes at the line, so every
// byte it takes also passes the resume tracker).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "figures.h"
#include "processes.h"
#include "screens.h"
#include "support/loopback_print_server.h"

namespace kestravo::bench {

using e2e::PtyDriver;

namespace {

constexpr long long kLine = 100'000'000;
constexpr long long kAllowance = 16LL << 20;

// A print server on 127.0.0.1 that reads and discards everything it is sent,
// on any number of connections one after another, and counts the bytes.
class DiscardingPrintServer {
 public:
  DiscardingPrintServer() {
    listener_ = test_support::loopback_listener(AF_INET, 4, 0, &port_);
    if (listener_) thread_ = std::thread([this] { run(); });
  }
  ~DiscardingPrintServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  DiscardingPrintServer(const DiscardingPrintServer&) = delete;
  DiscardingPrintServer& operator=(const DiscardingPrintServer&) = delete;

  bool listening() const { return thread_.joinable(); }
  std::string target() const { return "socket://127.0.0.1:" + std::to_string(port_); }
  long long received() const { return received_; }

 private:
  void run() {
    std::vector<char> buffer(1 << 20);
    UniqueFd connection;
    while (!stopping_) {
      pollfd p{connection ? connection.get() : listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (!connection) {
        connection.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        continue;
      }
      const ssize_t n = ::read(connection.get(), buffer.data(), buffer.size());
      if (n > 0) {
        received_ += n;
      } else {
        connection.reset();  // the end of a job (or of its connection)
      }
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<long long> received_ = 0;
  std::thread thread_;
};

// The program's peak resident set, from GNU time, printing the large flag
// with the caption file `long.txt` to `printer` ("" for the session's file).
Row measure(Row row, const std::string& printer) {
  const std::string time_program = find_program({"time"});
  if (time_program.empty()) return failed(row, "GNU time not installed");
  Session session;
  const std::string captions = session.write_file("long.txt", "    ,\"");
  {
    std::FILE* out = std::fopen(captions.c_str(), "ab");
    if (out == nullptr) return failed(row, "cannot write the caption file");
    const std::string block(1 << 20, 'x');
    for (long long left = kLine; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<long long>(left, 1 << 20));
      std::fwrite(block.data(), 1, n, out);
      left -= static_cast<long long>(n);
    }
    std::fputs("\",,,,,,\r\n", out);
    if (std::fclose(out) != 0) return failed(row, "cannot write the caption file");
  }
  const std::string peak_file = session.folder() + "/peak.txt";
  std::string why;
  std::vector<std::pair<std::string, std::string>> env;
  if (!printer.empty()) env.emplace_back("KESTRAVO_PRINTER", printer);
  if (!session.start({time_program, "-f", "%M", "-o", peak_file, e2e::kBinary}, &why, env)) {
    return failed(row, why);
  }
  PtyDriver& d = session.driver();
  if (!reach_large_flag_prompt(d, &why)) return failed(row, why);
  d.write("long.txt\r");
  const std::optional<e2e::ExitStatus> status = d.wait_exit(std::chrono::seconds(60));
  if (!status) return failed(row, "the program did not end");
  if (*status != e2e::exited_with(0))
    return failed(row, "the program ended with " + status->describe());
  const std::optional<std::string> peak_text = read_file(peak_file);
  const long long peak_kb = peak_text ? std::atoll(peak_text->c_str()) : 0;
  if (peak_kb <= 0) return failed(row, "no peak from GNU time");
  const long long peak = peak_kb * 1024;
  row.measured = fixed(static_cast<double>(peak) / 1e6, 1) + " MB";
  row.anchor = "N = " + fixed(static_cast<double>(kLine) / 1e6, 0) + " MB";
  row.ratio = ratio_text(static_cast<double>(peak), static_cast<double>(kLine));
  row.met = yes_no(peak <= kLine + kAllowance);
  return row;
}

}  // namespace

std::vector<Row> long_caption_line_memory() {
  std::vector<Row> rows;
  progress("peak memory with a 100 MB caption line, file: printer");
  rows.push_back(measure({"peak memory printing the large flag with a 100 MB caption line, file: "
                          "printer",
                          "", "", "-", "≤ N + 16 MB"},
                         ""));
  progress("peak memory with a 100 MB caption line, socket:// printer");
  Row socket_row{
      "peak memory printing the large flag with a 100 MB caption line, socket:// printer", "", "",
      "-", "≤ N + 16 MB"};
  DiscardingPrintServer server;
  if (!server.listening()) {
    rows.push_back(failed(socket_row, "cannot listen on 127.0.0.1"));
  } else {
    Row row = measure(socket_row, server.target());
    // The line reached the server (it may still be reading the last of it).
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (server.received() < kLine && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (row.measured.rfind("failed", 0) != 0 && server.received() < kLine) {
      row = failed(socket_row,
                   "the print server got only " + with_commas(server.received()) + " bytes");
    }
    rows.push_back(row);
  }
  add_note(
      "long caption line: the large flag with a caption file whose first line holds " +
      with_commas(kLine) +
      " bytes, printed to a file and to a socket:// print server on 127.0.0.1 that discards what "
      "it reads; the peak resident set of the program from GNU time's %M.");
  return rows;
}

}  // namespace kestravo::bench
