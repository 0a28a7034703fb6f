/*
 * Drives both kinds of port through the Port interface against live peers: a PrinterSimulator for
 * sockets, and a shell script named lp for the print queue. Most tests send a generated job,
 * provoke a stall, a break or a failing lp, and then check the fault, the accepted count, the
 * connection state and final_problem(). The peer's behaviour is set before the write that should
 * meet it. The queue tests steer the script through environment variables, which belong to the
 * whole process, so they must not run on several threads at once.
 */
#include "printer/network_ports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "printer/printer_simulator_test_support.h"

namespace kestravo {
namespace {

// For tests in which no timeout should occur: long enough that a slow machine does not cause one.
const PortSettings kLongDeadline{std::chrono::milliseconds(10000)};
// For tests that wait the deadline out, so that they stay quick.
const PortSettings kShortDeadline{std::chrono::milliseconds(300)};

using testing::PrinterSimulator;
using Clock = std::chrono::steady_clock;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Keeps the name as a pointer, so the caller's string must outlive this object; literals do. The
  // old value is copied, since setenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty old_ means the variable was not set at all, which differs from being set to an
    // empty string, so it is removed again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// `size` bytes in which every byte value occurs and no short run repeats, so
// that a lost or doubled stretch shows up as a mismatch.
std::string job_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::uint32_t state = 12345;
  for (char& b : bytes) {
    // Unsigned arithmetic wraps at 32 bits, which is part of the generator and well defined.
    state = state * 1103515245u + 12345u;
    // Takes bits 23 to 30 of the state. The low bits of such a generator repeat after short
    // cycles, the lowest one after two steps, and would hide a lost stretch.
    b = static_cast<char>(state >> 23);
  }
  return bytes;
}

// What the channel does with a statement: write, and after a fault write the
// rest again (the error trap's retry), up to a few times.
std::vector<ErrorCode> write_with_retries(Port& port, std::string_view bytes) {
  std::vector<ErrorCode> faults;
  // A failed open uses up an attempt just as a failed write does, so a port that never recovers
  // ends the loop after five.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!port.is_open()) {
      if (const auto fault = port.open()) {
        faults.push_back(*fault);
        continue;
      }
    }
    const WriteResult result = port.write(bytes);
    // remove_prefix below is undefined for a count larger than what is left.
    EXPECT_LE(result.accepted, bytes.size());
    // Comes before the look at the fault: a write can take part of the bytes and still fail, and
    // the next attempt must start after that part.
    bytes.remove_prefix(result.accepted);
    if (!result.fault) break;
    faults.push_back(*result.fault);
  }
  EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes never accepted";
  return faults;
}

// Cuts to whole milliseconds, so 299.9 ms counts as 299.
long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(SocketTarget, Forms) {
  struct Case {
    const char* name;
    const char* target;
    std::optional<SocketTarget> expected;
  } cases[] = {
      {"name, default port", "printer.local", SocketTarget{"printer.local", "9100"}},
      {"IPv4 and port", "127.0.0.1:9101", SocketTarget{"127.0.0.1", "9101"}},
      {"trailing slash", "127.0.0.1:9101/", SocketTarget{"127.0.0.1", "9101"}},
      {"IPv6 in brackets", "[::1]:631", SocketTarget{"::1", "631"}},
      {"IPv6 in brackets, default port", "[::1]", SocketTarget{"::1", "9100"}},
      {"bare IPv6 takes no port", "fe80::1", SocketTarget{"fe80::1", "9100"}},
      {"empty", "", std::nullopt},
      {"no host", ":9100", std::nullopt},
      {"empty port", "host:", std::nullopt},
      {"port not a number", "host:lp", std::nullopt},
      {"port 0", "host:0", std::nullopt},
      {"port too large", "host:65536", std::nullopt},
      {"unclosed bracket", "[::1:9100", std::nullopt},
      {"junk after bracket", "[::1]9100", std::nullopt},
      {"brackets around a name", "[host]:9100", std::nullopt},
      {"blank in host", "my host:9100", std::nullopt},
      {"path", "host:9100/queue", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals: a refused target matches only nullopt, and an accepted one must agree in
    // both host and port.
    EXPECT_EQ(parse_socket_target(c.target), c.expected);
  }
}

TEST(SocketPort, LargeJobArrivesExactly) {
  PrinterSimulator printer;
  ASSERT_TRUE(printer.listening());
  // 6 MiB, written below as 5 MiB and then 1 MiB.
  const std::string job = job_bytes(6 << 20);
  auto port = make_socket_port(printer.target(), kLongDeadline);
  EXPECT_FALSE(port->is_open());
  ASSERT_EQ(port->open(), std::nullopt);
  // Two writes, the first far larger than any socket buffer.
  WriteResult first = port->write(std::string_view(job).substr(0, 5 << 20));
  EXPECT_EQ(first.fault, std::nullopt);
  EXPECT_EQ(first.accepted, std::size_t{5 << 20});
  WriteResult second = port->write(std::string_view(job).substr(5 << 20));
  EXPECT_EQ(second.fault, std::nullopt);
  EXPECT_EQ(second.accepted, job.size() - (5 << 20));
  port->close();
  EXPECT_FALSE(port->is_open());
  ASSERT_TRUE(printer.wait_for_end());
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes, not megabytes of binary data.
  EXPECT_TRUE(printer.received() == job) << printer.received().size() << " of " << job.size();
  EXPECT_EQ(printer.connections(), 1);
  EXPECT_EQ(port->final_problem(), "");
}

TEST(SocketPort, UnusableTargetsAreUnavailable) {
  const int free_port = testing::unused_loopback_port();
  // Without a real port number the refused case would test the parser instead.
  ASSERT_GT(free_port, 0);
  struct Case {
    const char* name;
    std::string target;
    const char* problem_part;
  } cases[] = {
      {"nothing listens", "127.0.0.1:" + std::to_string(free_port), "refused"},
      {"bad form", "127.0.0.1:port", "is not HOST[:PORT]"},
      {"empty", "", "is not HOST[:PORT]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = make_socket_port(c.target, kLongDeadline);
    EXPECT_EQ(port->open(), ErrorCode::kDeviceUnavailable);
    EXPECT_FALSE(port->is_open());
    // A write on the closed port tries to connect and fails the same way.
    const WriteResult result = port->write("abc");
    EXPECT_EQ(result.fault, ErrorCode::kDeviceUnavailable);
    EXPECT_EQ(result.accepted, 0u);
    // Looks for a part of the message, because the rest may vary with the target, such as the port
    // number picked at run time.
    EXPECT_NE(port->final_problem().find(c.problem_part), std::string::npos)
        << port->final_problem();
  }
}

TEST(SocketPort, NoConnectionInTimeIsNotReady) {
  // A listener that never accepts, with its one-place queue already taken:
  // the kernel ignores further connection requests.
  int listen_port = 0;
  // A bare descriptor, which the last line of the test has to close.
  const int listener = testing::loopback_listener(AF_INET, 0, 0, &listen_port);
  ASSERT_GE(listener, 0);
  auto filler = make_socket_port("127.0.0.1:" + std::to_string(listen_port), kLongDeadline);
  // This connection takes the one place in the queue and must stay open until the second port has
  // timed out.
  ASSERT_EQ(filler->open(), std::nullopt);

  auto port = make_socket_port("127.0.0.1:" + std::to_string(listen_port), kShortDeadline);
  const auto start = Clock::now();
  EXPECT_EQ(port->open(), ErrorCode::kDeviceTimeout);
  const long long waited = ms_since(start);
  // A little under the 300 ms deadline, to allow for rounding; the upper limit is loose and only
  // catches a wait that ignores the deadline.
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 5000);
  EXPECT_FALSE(port->is_open());
  filler->close();
  close(listener);
}

TEST(SocketPort, StallIsNotReadyAndTheRetryLosesNothing) {
  PrinterSimulator printer(AF_INET, 4096);
  ASSERT_TRUE(printer.listening());
  // 16 MiB, meant to be more than the buffers on both sides hold, so that the write cannot finish
  // while nobody reads.
  const std::string job = job_bytes(16 << 20);
  auto port = make_socket_port(printer.target(), kShortDeadline);
  ASSERT_EQ(port->open(), std::nullopt);
  // Comes after open(), so the stall meets a working connection and not the connecting itself.
  printer.stop_reading();

  const auto start = Clock::now();
  const WriteResult stalled = port->write(job);
  const long long waited = ms_since(start);
  EXPECT_EQ(stalled.fault, ErrorCode::kDeviceTimeout);
  // Shows that the job did not simply vanish into the buffers; otherwise the stall would not have
  // been tested.
  EXPECT_LT(stalled.accepted, job.size());
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 5000);
  EXPECT_TRUE(port->is_open()) << "a stall keeps the connection";
  EXPECT_NE(port->final_problem(), "");

  printer.resume_reading();
  // Goes on at the first byte not accepted. Starting again from 0 would print the accepted part
  // twice, since the kernel still holds and delivers it.
  const WriteResult rest = port->write(std::string_view(job).substr(stalled.accepted));
  EXPECT_EQ(rest.fault, std::nullopt);
  EXPECT_EQ(rest.accepted, job.size() - stalled.accepted);
  port->close();
  ASSERT_TRUE(printer.wait_for_end());
  EXPECT_TRUE(printer.received() == job) << printer.received().size() << " of " << job.size();
  // A single connection shows that the retry continued the same stream.
  EXPECT_EQ(printer.connections(), 1);
  // The stall's message must be gone once a later write has succeeded.
  EXPECT_EQ(port->final_problem(), "");
}

// The printer ends the connection after the first statement. The break shows
// at a later write: with a reset at once, with a normal close only after more
// bytes were queued, which then count as sent although the printer never got
// them. Either way the retry reconnects and the printer ends with every byte
// once.
TEST(SocketPort, BrokenConnectionReconnectsAndLosesNothing) {
  struct Case {
    const char* name;
    bool reset;
  } cases[] = {{"normal close", false}, {"reset", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterSimulator printer;
    ASSERT_TRUE(printer.listening());
    const std::string job = job_bytes(2 << 20);
    // The three statements cover the job without gaps: bytes 0 to 999, 1000 to 1099, and 1100 to
    // the end.
    const std::string_view first = std::string_view(job).substr(0, 1000);
    const std::string_view second = std::string_view(job).substr(1000, 100);
    const std::string_view third = std::string_view(job).substr(1100);
    // The limit is exactly the first statement's length, so that statement can arrive whole before
    // the connection ends.
    printer.drop_after(first.size(), c.reset);

    auto port = make_socket_port(printer.target(), kLongDeadline);
    ASSERT_EQ(port->open(), std::nullopt);
    EXPECT_EQ(write_with_retries(*port, first), std::vector<ErrorCode>{});
    // Without this wait the second write could run before the break and the case would depend on
    // timing.
    ASSERT_TRUE(printer.wait_for_drop());
    std::vector<ErrorCode> faults = write_with_retries(*port, second);
    const std::vector<ErrorCode> later = write_with_retries(*port, third);
    // Joined because the break may show at the second or the third statement; together they must
    // hold exactly one fault.
    faults.insert(faults.end(), later.begin(), later.end());
    port->close();

    EXPECT_EQ(faults, std::vector<ErrorCode>{ErrorCode::kDeviceUnavailable});
    ASSERT_TRUE(printer.wait_for_end());
    // The first connection and one reconnect; more would mean that a retry failed again.
    EXPECT_EQ(printer.connections(), 2);
    const std::string received = printer.received();
    EXPECT_TRUE(received == job) << received.size() << " of " << job.size();
    EXPECT_EQ(port->final_problem(), "");
  }
}

TEST(SocketPort, Ipv6Loopback) {
  PrinterSimulator printer(AF_INET6);
  // A machine without IPv6 skips the test, as that says nothing about the port.
  if (!printer.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string job = job_bytes(100000);
  auto port = make_socket_port(printer.target(), kLongDeadline);
  ASSERT_EQ(port->open(), std::nullopt);
  EXPECT_EQ(port->write(job).accepted, job.size());
  port->close();
  ASSERT_TRUE(printer.wait_for_end());
  EXPECT_TRUE(printer.received() == job);
}

// A stand-in for lp on PATH: records its arguments and its standard input in
// a scratch directory, and behaves as FAKE_LP_MODE says.
class CupsPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kestravo-lp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "bin");
    // Put on PATH by the test that needs lp not to be found.
    std::filesystem::create_directory(dir_ / "empty");
    const auto lp = dir_ / "bin" / "lp";
    // The temporary stream closes the script at the end of the statement; a file still open for
    // writing could not be executed. The script writes its arguments before anything else, so a
    // missing args file means that it never ran. The modes quit and wait act before the input is
    // read, refuse and silent after it has ended.
    std::ofstream(lp) << R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_LP_DIR/args"
case "$FAKE_LP_MODE" in
  quit) exit 2 ;;
  wait) while [ ! -e "$FAKE_LP_DIR/go" ]; do sleep 0.05; done ;;
esac
/bin/cat > "$FAKE_LP_DIR/job"
case "$FAKE_LP_MODE" in
  refuse) echo "lp: Error - the printer or class does not exist." >&2; exit 1 ;;
  silent) exit 3 ;;
esac
exit 0
)";
    // A newly created file has no execute permission, and lp could not be started without it.
    chmod(lp.c_str(), 0755);
    // PATH names this directory alone, so the system's own lp cannot be picked up; the script
    // therefore calls cat by its full path.
    path_.emplace("PATH", (dir_ / "bin").string());
    dir_env_.emplace("FAKE_LP_DIR", dir_.string());
  }
  void TearDown() override {
    // PATH is put back before the directory it names is removed. dir_env_ is restored later, when
    // the fixture is destroyed.
    path_.reset();
    std::filesystem::remove_all(dir_);
    unsetenv("FAKE_LP_MODE");
  }

  // A file that does not exist reads as an empty string, so the comparison in the test fails
  // instead of throwing.
  std::string read(const char* name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  // Optional because the values are known only once SetUp has made the directory, and so that
  // TearDown can choose when to restore PATH.
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> dir_env_;
};

TEST_F(CupsPortTest, JobReachesLpExactly) {
  const std::string job = job_bytes(300000);  // several pipe buffers
  auto port = make_cups_port("office-2.raw_q", kLongDeadline);
  EXPECT_FALSE(port->is_open());
  // No open() comes before this: the write itself has to start lp.
  EXPECT_EQ(port->write(std::string_view(job).substr(0, 1)).accepted,
            1u);  // opens at the first byte
  EXPECT_TRUE(port->is_open());
  const WriteResult rest = port->write(std::string_view(job).substr(1));
  EXPECT_EQ(rest.fault, std::nullopt);
  EXPECT_EQ(rest.accepted, job.size() - 1);
  port->close();
  EXPECT_FALSE(port->is_open());
  EXPECT_TRUE(read("job") == job) << read("job").size() << " of " << job.size();
  // The script prints one argument per line, so this also shows that the queue name arrived as a
  // single argument.
  EXPECT_EQ(read("args"), "-d\noffice-2.raw_q\n-o\nraw\n");
  EXPECT_EQ(port->final_problem(), "");
}

TEST_F(CupsPortTest, OpenFailuresAreUnavailable) {
  struct Case {
    const char* name;
    const char* queue;
    bool lp_on_path;
    const char* problem;  // the start of final_problem()
  } cases[] = {
      {"blank in name", "bad queue", true, "cups: 'bad queue' is not a valid queue name"},
      {"empty name", "", true, "cups: '' is not a valid queue name"},
      {"shell character", "a;b", true, "cups: 'a;b' is not a valid queue name"},
      {"slash", "a/b", true, "cups: 'a/b' is not a valid queue name"},
      {"no lp on PATH", "office", false, "lp -d office: cannot be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Covers the fixture's PATH for this one case and gives it back at the end of the loop body.
    ScopedEnv path("PATH", (dir_ / (c.lp_on_path ? "bin" : "empty")).string());
    auto port = make_cups_port(c.queue, kLongDeadline);
    EXPECT_EQ(port->open(), ErrorCode::kDeviceUnavailable);
    EXPECT_FALSE(port->is_open());
    // rfind from position 0 can match only at the start, which makes this a test for a prefix.
    EXPECT_EQ(port->final_problem().rfind(c.problem, 0), 0u) << port->final_problem();
    // No case may create the file, so the cases can share one directory without clearing it in
    // between.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "args")) << "lp must not run";
  }
}

TEST_F(CupsPortTest, LpFailingAtTheEndLeavesAProblem) {
  struct Case {
    const char* mode;
    const char* problem;
  } cases[] = {
      {"refuse", "lp -d office: lp: Error - the printer or class does not exist."},
      {"silent", "lp -d office: exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Set before the port starts lp, which gets its environment at that moment.
    ScopedEnv mode("FAKE_LP_MODE", c.mode);
    auto port = make_cups_port("office", kLongDeadline);
    // In both modes the script reads its input to the end before it fails, so the write itself
    // finds nothing wrong.
    EXPECT_EQ(port->write("job").fault, std::nullopt);
    EXPECT_EQ(port->final_problem(), "");
    port->close();
    EXPECT_EQ(port->final_problem(), c.problem);
  }
}

TEST_F(CupsPortTest, LpGoneMidJobIsUnavailable) {
  // The script exits without reading its input.
  ScopedEnv mode("FAKE_LP_MODE", "quit");
  auto port = make_cups_port("office", kLongDeadline);
  // More than a pipe holds, so the write meets the closed pipe; the test
  // program surviving shows the write did not raise SIGPIPE.
  const WriteResult result = port->write(job_bytes(1 << 20));
  EXPECT_EQ(result.fault, ErrorCode::kDeviceUnavailable);
  EXPECT_FALSE(port->is_open());
  // The 2 is the script's own exit status, so the message must come from how lp ended and not just
  // from the broken pipe.
  EXPECT_EQ(port->final_problem(), "lp -d office: exit status 2");
}

TEST_F(CupsPortTest, LpNotReadingIsNotReadyAndTheRetryLosesNothing) {
  // The script holds off reading until the file go exists, so the pipe fills and stays full.
  ScopedEnv mode("FAKE_LP_MODE", "wait");
  const std::string job = job_bytes(1 << 20);
  auto port = make_cups_port("office", kShortDeadline);
  const WriteResult stalled = port->write(job);
  EXPECT_EQ(stalled.fault, ErrorCode::kDeviceTimeout);
  // 1 MiB is meant to be more than the pipe takes, so part of the job must be left for the retry.
  EXPECT_LT(stalled.accepted, job.size());
  EXPECT_TRUE(port->is_open());

  // Creating the file is enough; the script looks only for its existence and then starts to read.
  std::ofstream(dir_ / "go") << "";
  // Sends what the stalled write did not take. The bytes already in the pipe are still there for
  // the same lp, so the job file must show no gap and no repeat.
  const WriteResult rest = port->write(std::string_view(job).substr(stalled.accepted));
  EXPECT_EQ(rest.fault, std::nullopt);
  port->close();
  EXPECT_TRUE(read("job") == job) << read("job").size() << " of " << job.size();
  EXPECT_EQ(port->final_problem(), "");
}

}  // namespace
}  // namespace kestravo
