// The built program printing to a print server over raw TCP: the same bytes
// as a file printer gets, and every fault of the server or the name service
// a step under the recovery handler whose retry loses nothing. Loopback only.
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
#include "support/temp_folder.h"

namespace kestravo::e2e {
namespace {

using test_support::LoopbackPrintServer;

// Runs the large flag without captions (L, ENTER) and returns the exit status.
std::optional<ExitStatus> print_large_flag(ProgramRun& run, const ProgramRun::Start& how) {
  if (!start_large_flag(run, how, "")) return std::nullopt;
  return run.driver().wait_exit();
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

// The end of the job waits for the print server to close its side. One that
// resets the connection instead is a broken connection (message D): ENTER
// connects again, sends only the resumption (nothing is in doubt that TCP can
// name), and waits again. One that holds the connection open past the
// deadline is not ready (message A); ENTER once it closes finishes the job.
TEST(NetworkPrinter, TheEndOfTheJobWaitsForThePrintServerToClose) {
  const std::string expected = file_printout();
  struct Case {
    const char* name;
    LoopbackPrintServer::Options server;
    std::string message;
    int connections;
  } const kCases[] = {
      {"a reset instead of the close", {.reset_at_end = 1}, kMessageD, 2},
      {"the connection held open", {.hold_at_end = true}, kMessageA, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopbackPrintServer server(c.server);
    ASSERT_TRUE(server.listening());
    ProgramRun run(kBinary);
    ProgramRun::Start how;
    how.capture_stderr = true;
    how.env = {{"KESTRAVO_PRINTER", "socket://" + server.target()},
               {"KESTRAVO_PRINTER_TIMEOUT_MS", "500"}};
    ASSERT_TRUE(start_large_flag(run, how, ""));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(wait_for_screen(d, flag_screen("", {c.message}))) << d.dump();
    EXPECT_TRUE(server.received() == expected) << "the whole job before the end";
    server.release_held();
    ASSERT_TRUE(d.press(Key::enter));
    const auto status = d.wait_exit();
    ASSERT_TRUE(status) << d.dump();
    EXPECT_EQ(*status, exited_with(0));
    EXPECT_EQ(d.screen_text(), flag_screen("", {c.message}));
    EXPECT_EQ(d.stderr_text(),
              "kestravo: socket://" + server.target() + ": sent the large flag (14109 bytes)\n");
    EXPECT_EQ(server.connections(), c.connections);
    const std::string received = server.received();
    EXPECT_TRUE(received.starts_with(expected));
    // What is sent again is a resumption: normally nothing, since every
    // byte was acknowledged before the end; on a busy machine the kernel may
    // not yet have seen the last acknowledgements when the reset comes, and
    // then the last line, or the last graphics pass with the completion of
    // its command (a few thousand blank columns), goes again. Never the job.
    EXPECT_LE(received.size(), expected.size() + 8192)
        << "more than a resumption sent again: "
        << ::testing::PrintToString(received.substr(expected.size(), 64));
    EXPECT_TRUE(test_support::print_on_model(received) == test_support::print_on_model(expected));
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
    const auto started = Clock::now();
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
    std::cout
        << c.name << ": printed in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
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
  const UniqueFd silent = test_support::loopback_listener(AF_INET, 0, 0, &port, "127.0.0.2");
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
  // An address of its own for each terminal size the suite runs at, since
  // the two runs of this test may be side by side.
  const std::string name_server = "127.53.0." + std::to_string(default_rows());
  const char* kNameServer = name_server.c_str();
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
  auto started = Clock::now();
  ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA}), 5s)) << d.dump();
  const auto first = Clock::now() - started;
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
  started = Clock::now();
  ASSERT_TRUE(d.press(Key::enter));
  ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA, kMessageA}), 5s)) << d.dump();
  EXPECT_LT(Clock::now() - started, 3s);
  started = Clock::now();
  ASSERT_TRUE(d.press(Key::escape));
  const auto status = d.wait_exit(3s);
  ASSERT_TRUE(status) << "ESC did not end the program while the lookup hangs\n" << d.dump();
  EXPECT_EQ(*status, exited_with(0));
  EXPECT_EQ(d.stderr_text(),
            "kestravo: socket://printserver.example: no answer from the name service within 1000 "
            "ms\n");
}

// Printer values that must not reach the terminal as control sequences:
// refused (message D, ESC leaves) and named on the line after the screen
// escaped and cut.
TEST(NetworkPrinter, PrinterValuesAreShownEscapedAndCut) {
  struct Case {
    const char* name;
    std::string printer;
    std::string stderr_text;
  } const kCases[] = {
      {"a queue name with a blank", "cups:a b", "cups: 'a b' is not a valid queue name\n"},
      {"a queue name with a title sequence", "cups:\x1b]0;owned\x07",
       "cups: '\\x1b]0;owned\\x07' is not a valid queue name\n"},
      {"a queue name of 10,000 characters", "cups:" + std::string(10000, 'q') + "!",
       "cups: '" + std::string(120, 'q') + "...' is not a valid queue name\n"},
      {"a print server with a title sequence", "socket://\x1b]0;owned\x07",
       "socket: '\\x1b]0;owned\\x07' is not HOST[:PORT]\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(kBinary);
    ProgramRun::Start how;
    how.capture_stderr = true;
    how.env = {{"KESTRAVO_PRINTER", c.printer}};
    ASSERT_TRUE(start_large_flag(run, how, ""));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageD}))) << d.dump();
    ASSERT_TRUE(d.press(Key::escape));
    const auto status = d.wait_exit();
    ASSERT_TRUE(status) << d.dump();
    EXPECT_EQ(*status, exited_with(0));
    EXPECT_EQ(d.stderr_text(), "kestravo: " + c.stderr_text);
  }
}

}  // namespace
}  // namespace kestravo::e2e
