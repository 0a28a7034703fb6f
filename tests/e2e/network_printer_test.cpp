// The built program printing to a print server over raw TCP and to a print
// queue through lp: the same bytes as a file printer gets, and every fault of
// the server, the name service or lp at the end of the job a step under the
// error trap whose retry loses nothing. Loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"
#include "session_checks.h"
#include "support/loopback_print_server.h"
#include "support/printer_model.h"
#include "support/stand_in_lp.h"
#include "support/temp_folder.h"

namespace kestravo::e2e {
namespace {

using kestravo::testing::LoopbackPrintServer;

const std::string kMessageA = "Device not ready. Fix and press ENTER or ESC to return to DOS.";
const std::string kMessageD = "Invalid Drive.  Press ESC and enter new drive or path.";

// Starts the run, chooses the large flag and answers its prompt.
bool start_large_flag(ProgramRun& run, const ProgramRun::Start& how, const std::string& answer) {
  std::string error;
  if (!run.start(how, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  PtyDriver& d = run.driver();
  if (!reach_menu(d) || !d.write("L\r") || !wait_for_prompt(d, large_flag_screen(), 20, 48) ||
      !d.write(answer + "\r")) {
    ADD_FAILURE() << d.dump();
    return false;
  }
  return true;
}

// The large flag screen after `answer`, with messages from row 21 on.
std::string flag_screen(const std::string& answer, const std::vector<std::string>& messages) {
  std::map<int, std::string> rows{{20, kLargeFlagPrompt + answer}};
  for (std::size_t i = 0; i < messages.size(); ++i) rows[21 + static_cast<int>(i)] = messages[i];
  return large_flag_screen(rows);
}

// Runs the large flag without captions (L, ENTER) and returns the exit status.
std::optional<ExitStatus> print_large_flag(ProgramRun& run, const ProgramRun::Start& how) {
  if (!start_large_flag(run, how, "")) return std::nullopt;
  return run.driver().wait_exit();
}

// What a file printer receives for the same answers.
std::string file_printout(const std::string& caption_file = "") {
  ProgramRun run(kBinary);
  std::string answer;
  if (!caption_file.empty() && !run.write_file("captions.txt", caption_file).empty()) {
    answer = "captions.txt";  // the program runs in the run's folder
  }
  if (!start_large_flag(run, {}, answer)) return "";
  EXPECT_EQ(run.driver().wait_exit(), exited_with(0));
  return run.printer_bytes().value_or("");
}

// Seven captions of 100,000 bytes (a job of 714,123 bytes), or of `each`.
std::string long_captions(std::size_t each = 100000) {
  std::string file = "0";
  for (char c = 'a'; c < 'a' + 7; ++c) file += ",\"" + std::string(each, c) + "\"";
  return file + "\r\n";
}

TEST(NetworkPrinter, PrintServerOverRawTcpGetsWhatAFilePrinterGets) {
  const std::string expected = file_printout();
  ASSERT_EQ(expected.size(), 14109u);
  struct Case {
    const char* name;
    const char* host;
  } const kCases[] = {{"an address", "127.0.0.1"}, {"a name from /etc/hosts", "localhost"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackPrintServer server;
    ASSERT_TRUE(server.listening()) << "no loopback listener";
    ProgramRun run(kBinary);
    ProgramRun::Start how;
    how.capture_stderr = true;
    how.env = {{"KESTRAVO_PRINTER",
                std::string("socket://") + c.host + ":" + std::to_string(server.port())}};
    EXPECT_EQ(print_large_flag(run, how), exited_with(0)) << run.driver().dump();
    ASSERT_TRUE(server.wait_for_end());
    EXPECT_TRUE(server.received() == expected) << server.received().size();
    EXPECT_EQ(run.driver().stderr_text(), std::string("kestravo: socket://") + c.host + ":" +
                                              std::to_string(server.port()) +
                                              ": sent the large flag (14109 bytes)\n");
  }
}

// A print server that resets the connection after part of the job. The
// whole job fits in the kernel's buffers, so every write succeeds: the fault
// is the job end's, message D, and ENTER reconnects and sends what the
// server had not acknowledged. Bytes it acknowledged and dropped with the
// reset cannot be known; bytes it read without acknowledging come twice.
TEST(NetworkPrinter, PrintServerThatResetsAfterTheLastWriteIsInvalidDriveAndEnterSendsTheRest) {
  struct Case {
    const char* name;
    bool captions;
    std::size_t reset_at;
    bool read_after_the_writes;
  } const kCases[] = {
      {"the large flag, a reset after 3,000 bytes", false, 3000, true},
      {"seven captions of 100 KB, a reset after 100,000 bytes", true, 100000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string expected = file_printout(c.captions ? long_captions() : "");
    ASSERT_EQ(expected.size(), c.captions ? 714123u : 14109u);
    LoopbackPrintServer server(AF_INET, 2048);
    ASSERT_TRUE(server.listening());
    if (c.read_after_the_writes) server.stop_reading();
    server.drop_after(c.reset_at, true);
    ProgramRun run(kBinary);
    std::string answer;
    if (c.captions && !run.write_file("captions.txt", long_captions()).empty()) {
      answer = "captions.txt";
    }
    ProgramRun::Start how;
    how.capture_stderr = true;
    how.env = {{"KESTRAVO_PRINTER", "socket://" + server.target()}};
    ASSERT_TRUE(start_large_flag(run, how, answer));
    PtyDriver& d = run.driver();
    if (c.read_after_the_writes) {
      // Every byte handed over: the program waits for the acknowledgements.
      d.pump(300ms);
      EXPECT_EQ(d.screen_text(), flag_screen(answer, {})) << "a fault before the job's end";
      server.resume_reading();
    }
    ASSERT_TRUE(wait_for_screen(d, flag_screen(answer, {kMessageD}))) << d.dump();
    ASSERT_TRUE(d.press(Key::enter));
    const auto status = d.wait_exit();
    ASSERT_TRUE(status) << d.dump();
    EXPECT_EQ(*status, exited_with(0));
    EXPECT_EQ(d.screen_text(), flag_screen(answer, {kMessageD}));
    ASSERT_TRUE(server.wait_for_end());
    EXPECT_EQ(server.connections(), 2);
    const std::string received = server.received();
    ASSERT_GE(received.size(), c.reset_at);
    EXPECT_TRUE(received.substr(0, c.reset_at) == expected.substr(0, c.reset_at));
    // The new connection resumes at the line: the end of a command in flight,
    // CAN CR, the printer state, then the printout from the first byte of a
    // line (pass) at or before the first byte the server had not acknowledged.
    const std::string second = received.substr(c.reset_at);
    const std::size_t can = second.find("\x18\r");
    ASSERT_NE(can, std::string::npos) << "no CAN CR on the new connection";
    std::size_t resent_from = std::string::npos;
    for (std::size_t state = 0; state <= 5 && can + 2 + state <= second.size(); ++state) {
      const std::size_t tail = second.size() - (can + 2 + state);
      if (tail <= expected.size() &&
          second.substr(can + 2 + state) == expected.substr(expected.size() - tail)) {
        resent_from = expected.size() - tail;
        break;
      }
    }
    ASSERT_NE(resent_from, std::string::npos) << "the new connection did not end with a tail";
    ASSERT_GT(resent_from, 0u);
    // A line, or the next 80 characters of a caption line that the printer
    // prints 80 at a time.
    const std::size_t line_end_before = expected.find_last_of("\r\n", resent_from - 1);
    const std::size_t line_begin = line_end_before == std::string::npos ? 0 : line_end_before + 1;
    EXPECT_TRUE(line_begin == resent_from || (resent_from - line_begin) % 80 == 0)
        << "the tail does not start a line or a printed 80 characters of one, at byte "
        << resent_from;
    EXPECT_LE(resent_from, c.reset_at + static_cast<std::size_t>(server.unread_at_drop()))
        << "lost more than the server acknowledged and dropped";
    // No further back than the line that held the first byte that can have
    // been in flight unacknowledged.
    const std::size_t in_flight_from = c.reset_at > 66536 ? c.reset_at - 66536 : 0;
    const std::size_t line_start =
        in_flight_from == 0 ? 0 : expected.find_last_of("\r\n", in_flight_from - 1) + 1;
    EXPECT_GE(resent_from, line_start) << "more sent again than the line in flight";
    if (server.unread_at_drop() == 0) {
      // Nothing acknowledged was dropped: a server that restarted, and lost
      // what it had not printed, prints the clean flag.
      EXPECT_TRUE(test_support::print_on_model(received, {c.reset_at}) ==
                  test_support::print_on_model(expected));
    }
    EXPECT_EQ(d.stderr_text(), "kestravo: socket://" + server.target() + ": sent the large flag" +
                                   (c.captions ? " with 7 caption lines" : "") + " (" +
                                   std::to_string(expected.size()) + " bytes)\n");
    std::cout << c.name << ": the server held " << server.unread_at_drop()
              << " bytes unread at the reset; the retry resent from byte " << resent_from << "\n";
  }
}

// A print server that stops reading at the end of the job: not ready. ENTER
// once it reads again finishes the job; ESC leaves, and the line after the
// screen says only what is known: the kernel goes on sending what the server
// had not acknowledged, and does deliver it once the server reads.
TEST(NetworkPrinter, PrintServerThatStallsAtTheEndIsNotReady) {
  const std::string expected = file_printout();
  struct Case {
    const char* name;
    Key key;
    const char* stderr_part;  // "" for none
  } const kCases[] = {
      {"reads again, ENTER", Key::enter, ""},
      {"ESC", Key::escape,
       " bytes were not yet acknowledged by the printer when the program ended; the system goes "
       "on sending them\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackPrintServer server(AF_INET, 2048);
    ASSERT_TRUE(server.listening());
    server.stop_reading();
    ProgramRun run(kBinary);
    ProgramRun::Start how;
    how.capture_stderr = true;
    how.env = {{"KESTRAVO_PRINTER", "socket://" + server.target()},
               {"KESTRAVO_PRINTER_TIMEOUT_MS", "500"}};
    ASSERT_TRUE(start_large_flag(run, how, ""));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA}))) << d.dump();
    if (c.key == Key::enter) server.resume_reading();
    ASSERT_TRUE(d.press(c.key));
    const auto status = d.wait_exit();
    ASSERT_TRUE(status) << d.dump();
    EXPECT_EQ(*status, exited_with(0));
    EXPECT_EQ(d.screen_text(), flag_screen("", {kMessageA}));
    const std::string said = d.stderr_text();
    if (*c.stderr_part == '\0') {
      EXPECT_EQ(said,
                "kestravo: socket://" + server.target() + ": sent the large flag (14109 bytes)\n");
    } else {
      EXPECT_EQ(said.rfind("kestravo: socket://" + server.target() + ": ", 0), 0u) << said;
      EXPECT_TRUE(said.ends_with(c.stderr_part)) << said;
      EXPECT_EQ(said.find("did not take"), std::string::npos) << said;
    }
    server.resume_reading();
    ASSERT_TRUE(server.wait_for_end());
    EXPECT_TRUE(server.received() == expected) << server.received().size();
  }
}

// A print server that writes megabytes back before it reads a byte, and one
// that reads slowly but without a pause: the program reads and drops what the
// printer sends, and counts what the printer acknowledged as progress, so
// neither is ever "not ready". The deadline is short and the socket buffer
// small, so that a sender counting only bytes handed to the kernel would
// stall on either.
TEST(NetworkPrinter, PrintServersThatTalkOrReadSlowlyAreNeverNotReady) {
  // More than the kernel's largest send buffer (4 MB by default) waits in the
  // program's send queue.
  const std::string captions = long_captions(800000);
  const std::string expected = file_printout(captions);
  struct Case {
    const char* name;
    LoopbackPrintServer::Options server;
  } const kCases[] = {
      {"8 MB written back before reading",
       {.receive_buffer = 2048, .send_first = std::size_t{8} << 20}},
      {"40 KB read every 10 ms", {.receive_buffer = 65536, .read_per_tick = 40960, .tick = 10ms}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackPrintServer server(c.server);
    ASSERT_TRUE(server.listening());
    ProgramRun run(kBinary);
    ASSERT_FALSE(run.write_file("captions.txt", captions).empty());
    ProgramRun::Start how;
    how.capture_stderr = true;
    how.env = {{"KESTRAVO_PRINTER", "socket://" + server.target()},
               {"KESTRAVO_PRINTER_TIMEOUT_MS", "200"}};
    const auto started = PtyDriver::Clock::now();
    ASSERT_TRUE(start_large_flag(run, how, "captions.txt"));
    PtyDriver& d = run.driver();
    const auto status = d.wait_exit(20s);
    EXPECT_EQ(d.screen_text(), flag_screen("captions.txt", {}));
    if (!status) {
      ADD_FAILURE() << "the program did not end";
      continue;
    }
    EXPECT_EQ(*status, exited_with(0));
    EXPECT_EQ(d.stderr_text(), "kestravo: socket://" + server.target() +
                                   ": sent the large flag with 7 caption lines (" +
                                   std::to_string(expected.size()) + " bytes)\n");
    ASSERT_TRUE(server.wait_for_end());
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.sent(), c.server.send_first);
    EXPECT_TRUE(server.received() == expected) << server.received().size();
    std::cout << c.name << ": printed in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(PtyDriver::Clock::now() -
                                                                       started)
                     .count()
              << " ms\n";
  }
}

// A print server that answers every read stalls (message A), reads again,
// slowly, and the user presses ESC. Closing at once would make the server's next
// answer reset the connection and drop what the system still held; the
// program reads on until the server has acknowledged every byte, so the
// server gets an unbroken start of the printout and the line after the
// screen has nothing to say.
TEST(NetworkPrinter, EscAfterAStallOfAPrintServerThatAnswersDeliversWhatWasSent) {
  const std::string expected = file_printout(long_captions(800000));
  LoopbackPrintServer server({.receive_buffer = 65536,
                              .send_first = 4096,
                              .answer_each_read = 64,
                              .read_per_tick = 40960,
                              .tick = 10ms});
  ASSERT_TRUE(server.listening());
  server.stop_reading();
  ProgramRun run(kBinary);
  ASSERT_FALSE(run.write_file("captions.txt", long_captions(800000)).empty());
  ProgramRun::Start how;
  how.capture_stderr = true;
  how.env = {{"KESTRAVO_PRINTER", "socket://" + server.target()},
             {"KESTRAVO_PRINTER_TIMEOUT_MS", "300"}};
  ASSERT_TRUE(start_large_flag(run, how, "captions.txt"));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_screen(d, flag_screen("captions.txt", {kMessageA}))) << d.dump();
  server.resume_reading();
  ASSERT_TRUE(d.press(Key::escape));
  const auto status = d.wait_exit();
  ASSERT_TRUE(status) << d.dump();
  EXPECT_EQ(*status, exited_with(0));
  ASSERT_TRUE(server.wait_for_end());
  const std::string received = server.received();
  // The line after the screen promises nothing beyond what arrived.
  EXPECT_EQ(d.stderr_text(), "kestravo: socket://" + server.target() +
                                 ": the job was left before its end; the printer took " +
                                 std::to_string(received.size()) + " bytes\n");
  EXPECT_GT(received.size(), 100000u);
  EXPECT_LT(received.size(), expected.size());
  EXPECT_TRUE(received == expected.substr(0, received.size())) << "not a start of the printout";
  std::cout << "the server got " << received.size() << " bytes of " << expected.size() << "\n";
}

// A name with two addresses, the first of which drops connection attempts:
// a listener on 127.0.0.2 that never accepts, its backlog full, and the print
// server on 127.0.0.3 at the same port. The program runs in a mount namespace
// whose /etc/hosts maps the name to both, in that order. It tries the second
// address a moment after the first, within the one deadline, and prints
// without a message. Needs root (unshare -m).
TEST(NetworkPrinter, NameWhoseFirstAddressIsSilentReachesTheSecond) {
  if (::geteuid() != 0) GTEST_SKIP() << "not running as root: no mount namespace";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare";
  int port = 0;
  const UniqueFd silent = kestravo::testing::loopback_listener(AF_INET, 0, 0, &port, "127.0.0.2");
  if (!silent) GTEST_SKIP() << "cannot listen on 127.0.0.2: " << std::strerror(errno);
  // Fill the backlog: connections that complete wait unaccepted, and once
  // one does not complete, the listener drops every later attempt.
  std::vector<UniqueFd> fillers;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
  for (bool full = false; !full && fillers.size() < 16;) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    const int result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << std::strerror(errno);
    pollfd waiting{fd.get(), POLLOUT, 0};
    full = result != 0 && ::poll(&waiting, 1, 200) == 0;
    fillers.push_back(std::move(fd));
  }
  ASSERT_LT(fillers.size(), 16u) << "the listener's backlog never filled";

  LoopbackPrintServer server({.address = "127.0.0.3", .port = port});
  ASSERT_TRUE(server.listening()) << "cannot listen on 127.0.0.3:" << port;
  const std::string expected = file_printout();
  ProgramRun run(kBinary);
  const std::string hosts =
      run.write_file("hosts", "127.0.0.1 localhost\n127.0.0.2 multi\n127.0.0.3 multi\n");
  ProgramRun::Start how;
  how.capture_stderr = true;
  how.env = {{"KESTRAVO_PRINTER", "socket://multi:" + std::to_string(port)},
             {"KESTRAVO_PRINTER_TIMEOUT_MS", "1000"}};
  how.wrapper = {"/usr/bin/unshare",
                 "-m",
                 "/bin/sh",
                 "-c",
                 "mount --bind \"$0\" /etc/hosts && exec \"$1\"",
                 hosts};
  EXPECT_EQ(print_large_flag(run, how), exited_with(0)) << run.driver().dump();
  EXPECT_EQ(run.driver().screen_text(), flag_screen("", {}));
  EXPECT_EQ(run.driver().stderr_text(), "kestravo: socket://multi:" + std::to_string(port) +
                                             ": sent the large flag (" +
                                             std::to_string(expected.size()) + " bytes)\n");
  ASSERT_TRUE(server.wait_for_end());
  EXPECT_TRUE(server.received() == expected) << server.received().size();
}

// A name server that never answers: the lookup takes part in the deadline.
// The program runs in a mount namespace of its own whose /etc/resolv.conf
// names a loopback address where a UDP socket of this test takes the
// queries and never answers. Needs root (unshare -m, port 53).
TEST(NetworkPrinter, HostNameLookupThatNeverAnswersIsNotReadyWithinTheDeadline) {
  if (::geteuid() != 0) GTEST_SKIP() << "not running as root: no mount namespace, no port 53";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare";
  const char* kNameServer = "127.53.0.1";
  UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  ::inet_pton(AF_INET, kNameServer, &address.sin_addr);
  if (!silent || ::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    GTEST_SKIP() << "cannot bind " << kNameServer << ":53: " << std::strerror(errno);
  }
  ProgramRun run(kBinary);
  const std::string resolv =
      run.write_file("resolv.conf", std::string("nameserver ") + kNameServer + "\n");
  ProgramRun::Start how;
  how.capture_stderr = true;
  how.env = {{"KESTRAVO_PRINTER", "socket://printserver.example"},
             {"KESTRAVO_PRINTER_TIMEOUT_MS", "1000"}};
  how.wrapper = {"/usr/bin/unshare",
                 "-m",
                 "/bin/sh",
                 "-c",
                 "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"",
                 resolv};
  ASSERT_TRUE(start_large_flag(run, how, ""));
  PtyDriver& d = run.driver();
  auto started = PtyDriver::Clock::now();
  ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA}), 5s)) << d.dump();
  const auto first = PtyDriver::Clock::now() - started;
  std::cout << "message A after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(first).count()
            << " ms with a deadline of 1000 ms\n";
  EXPECT_GE(first, 900ms);
  EXPECT_LT(first, 3s) << "the lookup kept the program past the deadline";
  // The name server got the question: the lookup did wait for it.
  char query[512];
  EXPECT_GT(::recv(silent.get(), query, sizeof query, MSG_DONTWAIT), 0) << "no query arrived";
  // No thread of the lookup can run the program's signal handlers: every
  // signal the program catches is blocked in each thread but the main one.
  const std::string proc = "/proc/" + std::to_string(d.pid());
  const auto mask = [](const std::string& status_file, const std::string& field) {
    std::ifstream in(status_file);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(field + ":", 0) == 0)
        return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    return ~0ull;
  };
  // Signals 32 and 33 are the C library's own, for its threads; it keeps
  // them out of every mask.
  const unsigned long long kLibraryOwn = (1ull << 31) | (1ull << 32);
  const unsigned long long caught = mask(proc + "/status", "SigCgt") & ~kLibraryOwn;
  EXPECT_NE(caught & (1ull << (SIGTERM - 1)), 0u) << "the program catches no SIGTERM";
  int helpers = 0;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    if (task.path().filename() == std::to_string(d.pid())) continue;
    ++helpers;
    const unsigned long long blocked = mask(task.path().string() + "/status", "SigBlk");
    EXPECT_EQ(caught & ~blocked, 0u) << "thread " << task.path().filename() << " may run handlers";
  }
  EXPECT_GT(helpers, 0) << "no thread looks the name up";
  // ENTER waits on for the same lookup, again within the deadline.
  started = PtyDriver::Clock::now();
  ASSERT_TRUE(d.press(Key::enter));
  ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA, kMessageA}), 5s)) << d.dump();
  EXPECT_LT(PtyDriver::Clock::now() - started, 3s);
  started = PtyDriver::Clock::now();
  ASSERT_TRUE(d.press(Key::escape));
  const auto status = d.wait_exit(3s);
  ASSERT_TRUE(status) << "ESC did not end the program while the lookup hangs\n" << d.dump();
  EXPECT_EQ(*status, exited_with(0));
  EXPECT_EQ(d.stderr_text(),
            "kestravo: socket://printserver.example: no answer from the name service within 1000 "
            "ms\n");
}

// A run whose printer is the queue dotq through the stand-in for lp
// (support/stand_in_lp.h), in the run's folder.
struct QueueRun {
  ProgramRun run{kBinary};
  ProgramRun::Start how;

  explicit QueueRun(const std::string& first_mode, const std::string& deadline_ms = "500") {
    const std::string lp = run.write_file("lp", test_support::kStandInLp);
    EXPECT_FALSE(lp.empty());
    EXPECT_EQ(chmod(lp.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    how.capture_stderr = true;
    how.env = {{"KESTRAVO_PRINTER", "cups:dotq"},
               {"PATH", run.folder() + ":" + (path ? path : "/usr/bin:/bin")},
               {"LP_DIR", run.folder()},
               {"LP_FIRST", first_mode},
               {"LP_ERROR_BYTES", "300000000"},
               {"KESTRAVO_PRINTER_TIMEOUT_MS", deadline_ms}};
  }
  std::string read(const std::string& name) const {
    std::ifstream in(run.folder() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) const {
    return std::filesystem::exists(run.folder() + "/" + name);
  }
  // Every job the stand-in submitted, in order.
  std::string submitted() const {
    std::string all;
    for (int n = 1; exists("pid." + std::to_string(n)); ++n)
      all += read("job." + std::to_string(n));
    return all;
  }
  // Whether the stand-in's run n is over, or ends within 3 s: a SIGKILL
  // takes effect a moment after it was sent.
  bool lp_ends(int n) const {
    for (int tries = 0; tries < 300; ++tries) {
      if (lp_gone(n)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Whether the stand-in's run n is over: no such process, or a zombie
  // nobody reaped yet (the program that started it has ended).
  bool lp_gone(int n) const {
    const std::string pid = read("pid." + std::to_string(n));
    if (pid.empty()) return false;
    std::ifstream stat("/proc/" + std::to_string(std::atoi(pid.c_str())) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t end = text.rfind(')');
    return text.empty() || (end != std::string::npos && text.compare(end + 2, 1, "Z") == 0);
  }
};

// lp that takes the job, refuses it at the end, dies early (having taken a
// little with status 0, or failing, or crashing), or never ends: each fault
// is message D or A, ENTER starts a new job with what the queue did not get
// (the rest after lp that ended well, everything after one that failed or
// was stopped), and the queue ends up with the printout once. ESC leaves
// without anything partial submitted, and the line after the screen says
// why.
TEST(NetworkPrinter, PrintQueueFaultsAreStepsWhoseRetryLosesNothing) {
  const std::string expected = file_printout();
  struct Case {
    const char* name;
    const char* first_run;
    std::vector<std::string> messages;
    Key key;       // pressed after the message
    bool printed;  // the queue ends up with the printout
    std::string stderr_text;
  } const kCases[] = {
      {"a queue that takes the job", "take", {}, Key::enter, true, ""},
      {"a refusal at the end, then ENTER", "refuse", {kMessageD}, Key::enter, true, ""},
      {"a refusal at the end, then ESC",
       "refuse",
       {kMessageD},
       Key::escape,
       false,
       "lp -d dotq: the job was not submitted: lp: Error - The printer or class does not "
       "exist.\n"},
      {"lp that takes 100 bytes and ends well", "early", {kMessageD}, Key::enter, true, ""},
      {"lp that takes 100 bytes and fails", "early-fail", {kMessageD}, Key::enter, true, ""},
      {"lp that crashes", "early-crash", {kMessageD}, Key::enter, true, ""},
      {"lp that reads the job and never ends", "linger", {kMessageA}, Key::enter, true, ""},
      {"lp that never reads, then ESC",
       "sleep",
       {kMessageA},
       Key::escape,
       false,
       "lp -d dotq: the job was not submitted: it was left before its end\n"},
      {"lp that writes 300 MB of complaints",
       "chatty",
       {kMessageD},
       Key::escape,
       false,
       "lp -d dotq: the job was not submitted: lp: Error - \\x1b]0;last\\x07 words\n"},
  };
  const rlimit no_core{0, 0};  // the stand-in that crashes leaves no core
  ::setrlimit(RLIMIT_CORE, &no_core);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QueueRun q(c.first_run);
    ASSERT_TRUE(start_large_flag(q.run, q.how, ""));
    PtyDriver& d = q.run.driver();
    if (!c.messages.empty()) {
      ASSERT_TRUE(wait_for_screen(d, flag_screen("", c.messages))) << d.dump();
      ASSERT_TRUE(d.press(c.key));
    }
    const auto status = d.wait_exit();
    ASSERT_TRUE(status) << d.dump();
    EXPECT_EQ(*status, exited_with(0));
    EXPECT_EQ(d.screen_text(), flag_screen("", c.messages));
    EXPECT_EQ(q.read("args"), "-d\ndotq\n-o\nraw\n");
    const std::string submitted = q.submitted();
    if (c.printed) {
      EXPECT_EQ(submitted.size(), expected.size());
      EXPECT_TRUE(submitted == expected) << "the queue's jobs differ from the file printer's bytes";
    } else {
      EXPECT_EQ(submitted.size(), 0u) << "lp submitted part of the job";
    }
    EXPECT_TRUE(q.lp_ends(1)) << "the first lp still runs";
    // A job done is said as such; every problem comes after the program's name.
    const std::string done = "kestravo: cups:dotq: sent the large flag (14109 bytes)\n";
    EXPECT_EQ(d.stderr_text(),
              c.stderr_text.empty() ? (c.printed ? done : "") : "kestravo: " + c.stderr_text);
  }
}

// A terminating signal while lp has part of the job: lp is stopped before
// the program's end of its input closes, so it never submits the part.
TEST(NetworkPrinter, SignalMidJobStopsLpSoThatNothingIsSubmitted) {
  QueueRun q("wait", "20000");
  ASSERT_TRUE(start_large_flag(q.run, q.how, ""));
  PtyDriver& d = q.run.driver();
  // lp has started, and the whole flag is in its pipe: the program waits at
  // the job's end for lp to read it.
  ASSERT_TRUE(d.wait_until([&](const PtyDriver&) { return q.exists("pid.1"); })) << d.dump();
  d.pump(300ms);
  ASSERT_TRUE(d.kill(SIGTERM));
  const auto status = d.wait_exit();
  ASSERT_TRUE(status) << d.dump();
  EXPECT_EQ(*status, killed_by(SIGTERM));
  EXPECT_TRUE(q.lp_ends(1)) << "lp outlived the program";
  // Were lp still there, it would now read the end of its input and submit.
  std::ofstream(q.run.folder() + "/go") << "";
  d.pump(300ms);
  EXPECT_EQ(q.submitted().size(), 0u) << "lp submitted part of the job";
}

// Printer values that must not reach lp as an option or the terminal as
// control sequences: refused (message D, ESC leaves) and named on the line
// after the screen escaped and cut.
TEST(NetworkPrinter, PrinterValuesAreShownEscapedAndCut) {
  struct Case {
    const char* name;
    std::string printer;
    std::string stderr_text;
  } const kCases[] = {
      {"a queue name that is an option of lp", "cups:-o", "cups: '-o' is not a valid queue name\n"},
      {"a queue name with a title sequence", "cups:\x1b]0;owned\x07",
       "cups: '\\x1b]0;owned\\x07' is not a valid queue name\n"},
      {"a queue name of 10,000 characters", "cups:" + std::string(10000, 'q') + "!",
       "cups: '" + std::string(120, 'q') + "...' is not a valid queue name\n"},
      {"a print server with a title sequence", "socket://\x1b]0;owned\x07",
       "socket: '\\x1b]0;owned\\x07' is not HOST[:PORT]\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QueueRun q("take");
    q.how.env[0].second = c.printer;
    ASSERT_TRUE(start_large_flag(q.run, q.how, ""));
    PtyDriver& d = q.run.driver();
    ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageD}))) << d.dump();
    ASSERT_TRUE(d.press(Key::escape));
    const auto status = d.wait_exit();
    ASSERT_TRUE(status) << d.dump();
    EXPECT_EQ(*status, exited_with(0));
    EXPECT_EQ(d.stderr_text(), "kestravo: " + c.stderr_text);
    EXPECT_FALSE(q.exists("count")) << "lp ran";
  }
}

// A private CUPS server of the test's own: its configuration and spool in a
// temporary folder, listening on a free loopback port only, with one raw
// queue whose backend copies each job into a file. Needs root and Debian's
// cups-daemon; start() says why when it cannot run.
class PrivateCupsServer {
 public:
  ~PrivateCupsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool start(std::string* why) {
    if (::geteuid() != 0) return fail(why, "not running as root");
    for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/lpadmin", "/usr/bin/lp"}) {
      if (::access(tool, X_OK) != 0) return fail(why, std::string(tool) + " is not installed");
    }
    const group* lp_group = ::getgrnam("lp");
    if (lp_group == nullptr) return fail(why, "no group lp");
    folder_.emplace("kestravo-cups");
    if (!folder_->ok()) return fail(why, "no temporary folder");
    root_ = folder_->path();
    port_ = free_loopback_port();
    if (port_ == 0) return fail(why, "no free loopback port");

    // The folders cupsd checks the owners and modes of; the backend runs as
    // the user lp and writes the job into out/.
    struct Folder {
      const char* name;
      mode_t mode;
      bool group_lp;
    } const kFolders[] = {
        {"", 0755, true},      {"spool", 0710, true}, {"tmp", 0777, false},
        {"cache", 0770, true}, {"state", 0755, true}, {"log", 0755, false},
        {"out", 0777, false},  {"bin", 0755, false},  {"bin/backend", 0755, false}};
    for (const auto& f : kFolders) {
      const std::string path = root_ + "/" + f.name;
      if (*f.name != '\0' && ::mkdir(path.c_str(), f.mode) != 0) return fail(why, "mkdir " + path);
      ::chmod(path.c_str(), f.mode);
      if (f.group_lp && ::chown(path.c_str(), 0, lp_group->gr_gid) != 0) {
        return fail(why, "chown " + path);
      }
    }
    std::filesystem::create_symlink("/usr/lib/cups/daemon", root_ + "/bin/daemon");
    std::filesystem::create_symlink("/usr/lib/cups/notifier", root_ + "/bin/notifier");
    write(root_ + "/bin/backend/capture",
          "#!/bin/sh\n"
          "if [ $# -eq 0 ]; then echo 'direct capture \"Unknown\" \"Capture\"'; exit 0; fi\n"
          "if [ -n \"$6\" ]; then cat \"$6\"; else cat; fi > " +
              job_path() +
              ".part\n"
              "mv " +
              job_path() + ".part " + job_path() + "\n");
    ::chmod((root_ + "/bin/backend/capture").c_str(), 0755);
    write(root_ + "/cupsd.conf",
          "Listen 127.0.0.1:" + std::to_string(port_) +
              "\nServerName 127.0.0.1\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
              "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
              "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
              "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    write(root_ + "/cups-files.conf",
          "ServerRoot " + root_ + "\nServerBin " + root_ + "/bin\nRequestRoot " + root_ +
              "/spool\nTempDir " + root_ + "/tmp\nCacheDir " + root_ + "/cache\nStateDir " + root_ +
              "/state\nErrorLog " + root_ + "/log/error_log\nAccessLog " + root_ +
              "/log/access_log\nPageLog " + root_ +
              "/log/page_log\nDataDir /usr/share/cups\nSandboxing Relaxed\n");

    const std::string conf = root_ + "/cupsd.conf";
    const std::string files = root_ + "/cups-files.conf";
    pid_ = spawn({"/usr/sbin/cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str()});
    if (pid_ <= 0) return fail(why, "cupsd did not start");
    if (!wait_for_listener()) return fail(why, "cupsd did not listen on " + server());
    const pid_t admin = spawn(
        {"/usr/sbin/lpadmin", "-h", server().c_str(), "-p", "testq", "-E", "-v", "capture:/job"});
    int status = 0;
    if (admin <= 0 || ::waitpid(admin, &status, 0) != admin || status != 0) {
      return fail(why, "lpadmin could not make the queue");
    }
    return true;
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string job_path() const { return root_ + "/out/job.prn"; }

  // The job as the backend wrote it, once it is there.
  std::optional<std::string> job(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(job_path(), std::ios::binary);
      if (in) return std::string(std::istreambuf_iterator<char>(in), {});
      ::poll(nullptr, 0, 20);  // the scheduler runs the backend in its own time
    }
    return std::nullopt;
  }

 private:
  static bool fail(std::string* why, std::string text) {
    *why = std::move(text);
    return false;
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
  }
  static pid_t spawn(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int result = posix_spawn(&pid, argv[0], &actions, nullptr,
                                   const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
  }
  bool wait_for_listener() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port_));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return true;
      ::poll(nullptr, 0, 20);
    }
    return false;
  }

  std::optional<test_support::TempFolder> folder_;  // removed after cupsd has ended
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(NetworkPrinter, RealRawCupsQueueGetsExactlyTheFlag) {
  PrivateCupsServer cups;
  std::string why;
  if (!cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  const std::string expected = file_printout();

  ProgramRun run(kBinary);
  ProgramRun::Start how;
  how.capture_stderr = true;
  how.env = {{"KESTRAVO_PRINTER", "cups:testq"}, {"CUPS_SERVER", cups.server()}};
  EXPECT_EQ(print_large_flag(run, how), exited_with(0)) << run.driver().dump();
  EXPECT_EQ(run.driver().stderr_text(),
            "kestravo: cups:testq: sent the large flag (14109 bytes)\n");
  const auto job = cups.job(std::chrono::seconds(20));
  ASSERT_TRUE(job) << "the queue printed nothing";
  EXPECT_EQ(job->size(), expected.size());
  EXPECT_TRUE(*job == expected) << "the queue's job differs from the file printer's bytes";
}

// --list-printers asks the print server for its queues: the test's queue
// with its device URI and the exact value that names it, and the printer in
// use now.
TEST(NetworkPrinter, ListOfPrintersShowsTheQueuesOfThePrintServer) {
  PrivateCupsServer cups;
  std::string why;
  if (!cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  const CommandResult result =
      run_without_terminal(kBinary, {"--list-printers"},
                           {{"CUPS_SERVER", cups.server()}, {"KESTRAVO_PRINTER", "cups:testq"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The columns, each run of blanks between them as one.
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    line.erase(
        std::unique(line.begin(), line.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
        line.end());
    lines.push_back(line);
  }
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "cups KESTRAVO_PRINTER=cups:testq device capture:/job"),
      lines.end())
      << result.out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "now KESTRAVO_PRINTER=cups:testq set in the environment");
}

}  // namespace
}  // namespace kestravo::e2e
