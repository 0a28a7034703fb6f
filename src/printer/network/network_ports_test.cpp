#include "printer/network/network_ports.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "support/loopback_print_server.h"
#include "support/temp_folder.h"

namespace kestravo {
namespace {

const PortSettings kLongDeadline{std::chrono::milliseconds(10000)};
const PortSettings kShortDeadline{std::chrono::milliseconds(300)};

using test_support::LoopbackPrintServer;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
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
  std::uint32_t state = 12345;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 23);
  }
  return bytes;
}

// What the channel does with a job on a network printer: write it piece by
// piece, and after a fault write again (the error trap's retry). While the
// port still holds the stream (a stall) that goes on with the first byte it
// did not take; after a break, from the first byte the printer had not
// acknowledged (the port's window), where the channel resumes at the line.
class JobWriter {
 public:
  JobWriter(Port& port, std::string_view job) : port_(port), job_(job) {}

  // Writes the job up to byte `end`.
  std::vector<ErrorCode> write_up_to(std::size_t end) {
    std::vector<ErrorCode> faults;
    for (int attempt = 0; attempt < 5 && at_ < end; ++attempt) {
      if (!port_.is_open()) {
        if (const auto fault = port_.open()) {
          faults.push_back(*fault);
          continue;
        }
      }
      const WriteResult result = port_.write(job_.substr(at_, end - at_));
      at_ += result.accepted;
      if (!result.fault) continue;
      faults.push_back(*result.fault);
      after_fault();
    }
    EXPECT_EQ(at_, end) << "bytes never accepted";
    return faults;
  }
  // The end of the job, retried as the error trap does.
  std::vector<ErrorCode> finish() {
    std::vector<ErrorCode> faults;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (at_ < job_.size()) {
        const std::vector<ErrorCode> more = write_up_to(job_.size());
        faults.insert(faults.end(), more.begin(), more.end());
      }
      const std::optional<ErrorCode> fault = port_.finish();
      if (!fault) break;
      faults.push_back(*fault);
      after_fault();
    }
    return faults;
  }
  // The earliest job offset sent again after a break.
  std::size_t resent_from() const { return resent_from_; }

 private:
  void after_fault() {
    const Continuation continuation = port_.after_fault();
    if (continuation.from != Continuation::From::kLine) return;
    EXPECT_LE(continuation.in_doubt, at_);
    at_ -= std::min<std::uint64_t>(continuation.in_doubt, at_);
    resent_from_ = std::min(resent_from_, at_);
  }

  Port& port_;
  std::string_view job_;
  std::size_t at_ = 0;
  std::size_t resent_from_ = SIZE_MAX;
};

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
    EXPECT_EQ(parse_socket_target(c.target), c.expected);
  }
}

// A print server's HOST[:PORT] (cups:QUEUE@HOST[:PORT]) is the same parser
// with the server's own default port.
TEST(SocketTarget, PrintServerForms) {
  struct Case {
    const char* target;
    std::optional<SocketTarget> expected;
  } const cases[] = {
      {"127.0.0.1", SocketTarget{"127.0.0.1", "631"}},
      {"127.0.0.1:632", SocketTarget{"127.0.0.1", "632"}},
      {"::1", SocketTarget{"::1", "631"}},
      {"[::1]:1", SocketTarget{"::1", "1"}},
      {"127.0.0.1:9abc", std::nullopt},
      {"[::1]:631x", std::nullopt},
      {"host:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(parse_host_port(c.target, "631"), c.expected);
  }
}

// An IPP printer's HOST[:PORT] is a print server's, with an IPv6 address in
// brackets only; open() checks the form and connects to nothing.
TEST(IppPort, PrinterForms) {
  struct Case {
    const char* uri;
    bool usable;
  } const cases[] = {
      {"ipp://printer.local/ipp/print", true},
      {"ipps://printer.local:8631/ipp/print", true},
      {"ipp://127.0.0.1:631/ipp/print", true},
      {"ipp://[::1]:8631/ipp/print", true},
      {"ipps://[fe80::1]/ipp/print", true},
      {"ipp://::1/ipp/print", false},
      {"ipp://fe80::1:631/ipp/print", false},
      {"ipp://printer.local:0/ipp/print", false},
      {"ipp://printer.local:65536/ipp/print", false},
      {"ipp://printer.local:/ipp/print", false},
      {"ipp://printer.local:ipp/ipp/print", false},
      {"ipp://[printer.local]/ipp/print", false},
      {"ipp://my_printer/ipp/print", false},
      {"ipp://printer.local", false},
      {"ipp://printer.local/", false},
      {"ipp:///ipp/print", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto port = make_ipp_port(c.uri, PortSettings{std::chrono::milliseconds(1000)});
    const std::optional<ErrorCode> opened = port->open();
    if (c.usable) {
      EXPECT_EQ(opened, std::nullopt) << port->final_problem();
    } else {
      EXPECT_EQ(opened, ErrorCode::kDeviceUnavailable);
      EXPECT_EQ(port->final_problem(),
                std::string("ipp: '") + c.uri +
                    "' is not ipp://HOST[:PORT]/PATH or ipps://HOST[:PORT]/PATH");
    }
  }
}

TEST(SocketPort, LargeJobArrivesExactly) {
  LoopbackPrintServer printer;
  ASSERT_TRUE(printer.listening());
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
  EXPECT_EQ(port->finish(), std::nullopt);
  EXPECT_FALSE(port->is_open());
  port->close();
  EXPECT_FALSE(port->is_open());
  ASSERT_TRUE(printer.wait_for_end());
  EXPECT_TRUE(printer.received() == job) << printer.received().size() << " of " << job.size();
  EXPECT_EQ(printer.connections(), 1);
  EXPECT_EQ(port->final_problem(), "");
}

TEST(SocketPort, UnusableTargetsAreUnavailable) {
  const int free_port = test_support::unused_loopback_port();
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
    EXPECT_NE(port->final_problem().find(c.problem_part), std::string::npos)
        << port->final_problem();
  }
}

TEST(SocketPort, NoConnectionInTimeIsNotReady) {
  // A listener that never accepts, with its one-place queue already taken:
  // the kernel ignores further connection requests.
  int listen_port = 0;
  const UniqueFd listener = test_support::loopback_listener(AF_INET, 0, 0, &listen_port);
  ASSERT_TRUE(listener);
  auto filler = make_socket_port("127.0.0.1:" + std::to_string(listen_port), kLongDeadline);
  ASSERT_EQ(filler->open(), std::nullopt);

  auto port = make_socket_port("127.0.0.1:" + std::to_string(listen_port), kShortDeadline);
  const auto start = Clock::now();
  EXPECT_EQ(port->open(), ErrorCode::kDeviceTimeout);
  const long long waited = ms_since(start);
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 5000);
  EXPECT_FALSE(port->is_open());
  filler->close();
}

TEST(SocketPort, StallIsNotReadyAndTheRetryLosesNothing) {
  LoopbackPrintServer printer(AF_INET, 4096);
  ASSERT_TRUE(printer.listening());
  const std::string job = job_bytes(16 << 20);
  auto port = make_socket_port(printer.target(), kShortDeadline);
  ASSERT_EQ(port->open(), std::nullopt);
  printer.stop_reading();

  const auto start = Clock::now();
  const WriteResult stalled = port->write(job);
  const long long waited = ms_since(start);
  EXPECT_EQ(stalled.fault, ErrorCode::kDeviceTimeout);
  EXPECT_LT(stalled.accepted, job.size());
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 5000);
  EXPECT_TRUE(port->is_open()) << "a stall keeps the connection";
  EXPECT_NE(port->final_problem(), "");

  printer.resume_reading();
  const WriteResult rest = port->write(std::string_view(job).substr(stalled.accepted));
  EXPECT_EQ(rest.fault, std::nullopt);
  EXPECT_EQ(rest.accepted, job.size() - stalled.accepted);
  EXPECT_EQ(port->finish(), std::nullopt);
  ASSERT_TRUE(printer.wait_for_end());
  EXPECT_TRUE(printer.received() == job) << printer.received().size() << " of " << job.size();
  EXPECT_EQ(printer.connections(), 1);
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
    LoopbackPrintServer printer;
    ASSERT_TRUE(printer.listening());
    const std::string job = job_bytes(2 << 20);
    const std::string_view first = std::string_view(job).substr(0, 1000);
    const std::string_view second = std::string_view(job).substr(1000, 100);
    const std::string_view third = std::string_view(job).substr(1100);
    printer.drop_after(first.size(), c.reset);

    auto port = make_socket_port(printer.target(), kLongDeadline);
    ASSERT_EQ(port->open(), std::nullopt);
    JobWriter writer(*port, job);
    EXPECT_EQ(writer.write_up_to(first.size()), std::vector<ErrorCode>{});
    ASSERT_TRUE(printer.wait_for_drop());
    std::vector<ErrorCode> faults = writer.write_up_to(first.size() + second.size());
    const std::vector<ErrorCode> later =
        writer.write_up_to(first.size() + second.size() + third.size());
    faults.insert(faults.end(), later.begin(), later.end());
    EXPECT_EQ(writer.finish(), std::vector<ErrorCode>{});

    EXPECT_EQ(faults, std::vector<ErrorCode>{ErrorCode::kDeviceUnavailable});
    ASSERT_TRUE(printer.wait_for_end());
    EXPECT_EQ(printer.connections(), 2);
    const std::string received = printer.received();
    EXPECT_TRUE(received == job) << received.size() << " of " << job.size();
    EXPECT_EQ(port->final_problem(), "");
  }
}

TEST(SocketPort, Ipv6Loopback) {
  LoopbackPrintServer printer(AF_INET6);
  if (!printer.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string job = job_bytes(100000);
  auto port = make_socket_port(printer.target(), kLongDeadline);
  ASSERT_EQ(port->open(), std::nullopt);
  EXPECT_EQ(port->write(job).accepted, job.size());
  EXPECT_EQ(port->finish(), std::nullopt);
  ASSERT_TRUE(printer.wait_for_end());
  EXPECT_TRUE(printer.received() == job);
}

// The job's end is a step of its own: a printer that fails after the last
// write (every byte was already in the kernel's buffers) makes finish() fail,
// and finish() again reconnects and sends what the printer had not
// acknowledged. Nothing is lost; bytes the printer had read but not yet
// acknowledged when it reset may come twice, at the place of the break.
TEST(SocketPort, FaultAfterTheLastWriteIsTheFinishStepsAndItsRetryLosesNothing) {
  struct Case {
    const char* name;
    std::size_t job_size;
    std::size_t drop_at;
    bool all_written_first;  // the printer reads only once every write is done
  } const cases[] = {
      {"the large flag's size, a reset after 3,000 bytes", 14109, 3000, true},
      {"seven long captions, a reset after 100,000 bytes", 714053, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPrintServer printer(AF_INET, 2048);
    ASSERT_TRUE(printer.listening());
    const std::string job = job_bytes(c.job_size);
    if (c.all_written_first) printer.stop_reading();
    printer.drop_after(c.drop_at, true);
    auto port = make_socket_port(printer.target(), kLongDeadline);
    ASSERT_EQ(port->open(), std::nullopt);
    JobWriter writer(*port, job);
    std::vector<ErrorCode> faults;
    for (std::size_t at = 0; at < job.size(); at += 1000) {
      const auto more = writer.write_up_to(std::min(job.size(), at + 1000));
      faults.insert(faults.end(), more.begin(), more.end());
    }
    if (c.all_written_first) {
      EXPECT_EQ(faults, std::vector<ErrorCode>{}) << "the kernel's buffers took every byte";
      printer.resume_reading();
    }
    const std::vector<ErrorCode> at_end = writer.finish();
    faults.insert(faults.end(), at_end.begin(), at_end.end());
    EXPECT_EQ(faults, std::vector<ErrorCode>{ErrorCode::kDeviceUnavailable});
    EXPECT_FALSE(port->is_open());
    ASSERT_TRUE(printer.wait_for_end());
    EXPECT_EQ(printer.connections(), 2);
    const std::string received = printer.received();
    // The first connection's bytes, then a tail of the job that starts at or
    // before the first byte the printer's side had not acknowledged. What
    // it acknowledged and dropped unread with the reset is lost, and cannot
    // be known over TCP; what it read and had not yet acknowledged comes
    // twice.
    ASSERT_GE(received.size(), c.drop_at);
    EXPECT_TRUE(received.substr(0, c.drop_at) == job.substr(0, c.drop_at));
    const std::size_t tail = received.size() - c.drop_at;
    ASSERT_LE(tail, job.size());
    const std::size_t resent_from = job.size() - tail;
    EXPECT_TRUE(received.substr(c.drop_at) == job.substr(resent_from))
        << "the second connection did not get a tail of the job";
    ASSERT_GE(printer.unread_at_drop(), 0);
    EXPECT_LE(resent_from, c.drop_at + static_cast<std::size_t>(printer.unread_at_drop()))
        << "lost more than the printer had acknowledged and dropped";
    EXPECT_LE(c.drop_at, resent_from + 65536) << "more doubled than can have been in flight";
    EXPECT_EQ(port->final_problem(), "");
  }
}

// A printer that stops reading at the end of the job: not ready, the
// connection kept; once it reads again the retried finish() succeeds. Left
// instead, the last line says only what is known: how many bytes it had not
// acknowledged. The kernel delivers them after the port is gone.
TEST(SocketPort, StallAtTheEndIsNotReadyAndLeavingSaysOnlyWhatIsKnown) {
  const std::string job = job_bytes(16 << 20);  // more than the kernel's buffers hold
  {
    SCOPED_TRACE("the retry after the printer reads again");
    LoopbackPrintServer printer(AF_INET, 4096);
    ASSERT_TRUE(printer.listening());
    auto port = make_socket_port(printer.target(), kShortDeadline);
    ASSERT_EQ(port->open(), std::nullopt);
    printer.stop_reading();
    // Little enough for the kernel's buffers: the stall shows at the end.
    const std::string_view small = std::string_view(job).substr(0, 10000);
    ASSERT_EQ(port->write(small).fault, std::nullopt);
    EXPECT_EQ(port->finish(), ErrorCode::kDeviceTimeout);
    EXPECT_TRUE(port->is_open()) << "a stall keeps the connection";
    printer.resume_reading();
    EXPECT_EQ(port->finish(), std::nullopt);
    ASSERT_TRUE(printer.wait_for_end());
    EXPECT_TRUE(printer.received() == small);
    EXPECT_EQ(port->final_problem(), "");
  }
  {
    SCOPED_TRACE("left after the stall");
    LoopbackPrintServer printer(AF_INET, 4096);
    ASSERT_TRUE(printer.listening());
    auto port = make_socket_port(printer.target(), kShortDeadline);
    ASSERT_EQ(port->open(), std::nullopt);
    printer.stop_reading();
    const WriteResult stalled = port->write(job);
    ASSERT_EQ(stalled.fault, ErrorCode::kDeviceTimeout);
    port->close();
    const std::string problem = port->final_problem();
    EXPECT_NE(problem.find(" bytes were not yet acknowledged by the printer when the program "
                           "ended; the system goes on sending them"),
              std::string::npos)
        << problem;
    EXPECT_EQ(problem.find("did not take"), std::string::npos) << problem;
    printer.resume_reading();
    ASSERT_TRUE(printer.wait_for_end());
    EXPECT_TRUE(printer.received() == job.substr(0, stalled.accepted))
        << "the kernel delivered " << printer.received().size() << " of " << stalled.accepted;
  }
}

// The end of the job waits for the print server to close its side: a server
// that resets instead has perhaps dropped what it acknowledged, which is a
// fault (ENTER connects again and waits again; nothing is in doubt that TCP
// can name, so nothing is sent again); one that keeps the connection open
// past the deadline is not ready, the connection kept, and the retry waits
// again.
TEST(SocketPort, TheEndOfTheJobWaitsForTheServerToCloseItsSide) {
  const std::string job = job_bytes(20000);
  {
    SCOPED_TRACE("a reset instead of the close");
    LoopbackPrintServer printer(LoopbackPrintServer::Options{.reset_at_end = 1});
    ASSERT_TRUE(printer.listening());
    auto port = make_socket_port(printer.target(), kLongDeadline);
    ASSERT_EQ(port->open(), std::nullopt);
    ASSERT_EQ(port->write(job).fault, std::nullopt);
    EXPECT_EQ(port->finish(), ErrorCode::kDeviceUnavailable);
    EXPECT_FALSE(port->is_open());
    EXPECT_EQ(port->unconfirmed(), 0U);
    EXPECT_EQ(port->final_problem(), "socket://" + printer.target() +
                                         ": the print server broke the connection (Connection "
                                         "reset by peer) before it closed its end; every byte had "
                                         "been acknowledged");
    // The channel's retry: its resumption goes on a new connection, and the
    // end is waited for again.
    const std::string resumption = "\x18\r";
    EXPECT_EQ(port->write(resumption).fault, std::nullopt);
    EXPECT_EQ(port->finish(), std::nullopt);
    EXPECT_EQ(printer.connections(), 2);
    EXPECT_TRUE(printer.received() == job + resumption) << "nothing was sent twice";
    EXPECT_EQ(port->final_problem(), "");
  }
  {
    SCOPED_TRACE("the connection held open");
    LoopbackPrintServer printer(LoopbackPrintServer::Options{.hold_at_end = true});
    ASSERT_TRUE(printer.listening());
    auto port = make_socket_port(printer.target(), kShortDeadline);
    ASSERT_EQ(port->open(), std::nullopt);
    ASSERT_EQ(port->write(job).fault, std::nullopt);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(port->finish(), ErrorCode::kDeviceTimeout);
    EXPECT_GE(ms_since(start), 300);
    EXPECT_LT(ms_since(start), 3000);
    EXPECT_TRUE(port->is_open()) << "the connection is kept";
    EXPECT_EQ(port->unconfirmed(), 0U);
    EXPECT_EQ(port->final_problem(),
              "socket://" + printer.target() +
                  ": the print server did not close the connection within 300 ms after the end "
                  "of the job");
    printer.release_held();
    EXPECT_EQ(port->finish(), std::nullopt);
    EXPECT_EQ(printer.connections(), 1);
    EXPECT_TRUE(printer.received() == job);
  }
}

// A printer that sends data back and is left mid-job: were the port to close
// at once, the printer's next bytes would make the kernel reset the
// connection and drop what it still held. So the port reads on until the
// printer has acknowledged every byte, and only then closes.
TEST(SocketPort, LeavingAPrinterThatTalksReadsOnUntilEveryByteIsAcknowledged) {
  const std::string job = job_bytes(2 << 20);
  LoopbackPrintServer printer({.receive_buffer = 65536,
                               .send_first = 1 << 20,
                               .read_per_tick = 32768,
                               .tick = std::chrono::milliseconds(10)});
  ASSERT_TRUE(printer.listening());
  auto port = make_socket_port(printer.target(), kShortDeadline);
  ASSERT_EQ(port->open(), std::nullopt);
  ASSERT_EQ(port->write(job).fault, std::nullopt);
  // The printer has begun to talk before the job is left (the write may
  // have fitted in the kernel's buffer before its first byte came).
  ASSERT_TRUE(printer.wait_for_sent(1));
  port->close();
  EXPECT_EQ(port->final_problem(), "");
  ASSERT_TRUE(printer.wait_for_end());
  EXPECT_EQ(printer.sent(), std::size_t{1} << 20);
  EXPECT_TRUE(printer.received() == job) << printer.received().size() << " of " << job.size();
}

// A name is looked up asynchronously; one from /etc/hosts answers at once.
// (A name server that never answers is the end-to-end test's, in a mount
// namespace with a resolver configuration of its own.)
TEST(SocketPort, HostNameIsLookedUp) {
  LoopbackPrintServer printer;
  ASSERT_TRUE(printer.listening());
  auto port = make_socket_port("localhost:" + std::to_string(printer.port()), kLongDeadline);
  ASSERT_EQ(port->open(), std::nullopt) << port->final_problem();
  EXPECT_EQ(port->write("abc").accepted, 3u);
  EXPECT_EQ(port->finish(), std::nullopt);
  ASSERT_TRUE(printer.wait_for_end());
  EXPECT_EQ(printer.received(), "abc");

  auto unknown = make_socket_port("no-such-host.invalid:9100", kLongDeadline);
  const std::optional<ErrorCode> fault = unknown->open();
  // Without any name service the lookup fails at once; with one, .invalid
  // names never resolve.
  EXPECT_EQ(fault, ErrorCode::kDeviceUnavailable) << unknown->final_problem();
  EXPECT_NE(unknown->final_problem().find("cannot find the host"), std::string::npos)
      << unknown->final_problem();
}

// The queue port without a server to print on: the checks of the target,
// the job kept whole until its end, and a server that cannot be reached or
// does not answer. (The real server's paths are the end-to-end tests'.)
TEST(CupsPort, TargetsThatCannotBeUsedAreUnavailable) {
  struct Case {
    const char* name;
    std::string target;
    std::string problem;
  } const cases[] = {
      {"blank in name", "bad queue", "cups: 'bad queue' is not a valid queue name"},
      {"a quote", "it's", "cups: 'it's' is not a valid queue name"},
      {"a hash", "a#b", "cups: 'a#b' is not a valid queue name"},
      {"slash", "a/b", "cups: 'a/b' is not a valid queue name"},
      {"a title sequence, shown escaped", "\x1b]0;owned\x07",
       "cups: '\\x1b]0;owned\\x07' is not a valid queue name"},
      {"a long name, cut", std::string(10000, 'q') + " ",
       "cups: '" + std::string(120, 'q') + "...' is not a valid queue name"},
      {"a name longer than the server takes", std::string(128, 'q'),
       "cups: '" + std::string(120, 'q') + "...' is not a valid queue name"},
      // The server's HOST[:PORT] by the socket target's rules.
      {"a server with a blank", "office@bad host",
       "cups: 'office@bad host' is not QUEUE@HOST[:PORT]"},
      {"a port out of range", "office@127.0.0.1:70000",
       "cups: 'office@127.0.0.1:70000' is not QUEUE@HOST[:PORT]"},
      {"a port with letters after it", "office@127.0.0.1:9abc",
       "cups: 'office@127.0.0.1:9abc' is not QUEUE@HOST[:PORT]"},
      {"an IPv6 port with letters after it", "office@[::1]:631x",
       "cups: 'office@[::1]:631x' is not QUEUE@HOST[:PORT]"},
      {"an empty server", "office@", "cups: 'office@' is not QUEUE@HOST[:PORT]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = make_cups_port(c.target, kLongDeadline);
    EXPECT_EQ(port->open(), ErrorCode::kDeviceUnavailable);
    EXPECT_FALSE(port->is_open());
    EXPECT_EQ(port->final_problem(), c.problem);
  }
}

// The server gets the job only at its end: a job left before it sends
// nothing and says so; a server that refuses the connection or holds its
// answer is not ready within the deadline, and the job stays for the retry.
TEST(CupsPort, JobGoesToTheServerOnlyAtItsEndAndAServerThatDoesNotAnswerIsNotReady) {
  test_support::LoopbackPrintServer silent;
  ASSERT_TRUE(silent.listening());
  silent.stop_reading();
  struct Case {
    const char* name;
    int server_port;
    std::string problem_start;
  } const cases[] = {
      {"nothing listens", test_support::unused_loopback_port(),
       "cups: no connection to the server 127.0.0.1:"},
      {"a server that never answers", silent.port(), "cups: no answer from the server 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "office@127.0.0.1:" + std::to_string(c.server_port);
    auto left = make_cups_port(target, kShortDeadline);
    EXPECT_EQ(left->write(job_bytes(20000)).accepted, 20000u);
    left->close();
    EXPECT_EQ(left->final_problem(), "cups: the job was not submitted: it was left before its end");

    auto port = make_cups_port(target, kShortDeadline);
    const WriteResult written = port->write(job_bytes(20000));
    EXPECT_EQ(written.fault, std::nullopt);
    EXPECT_EQ(written.accepted, 20000u);
    const auto start = Clock::now();
    EXPECT_EQ(port->finish(), ErrorCode::kDeviceTimeout);
    EXPECT_LT(ms_since(start), 3000);
    EXPECT_EQ(port->final_problem().rfind(c.problem_start, 0), 0u) << port->final_problem();
    EXPECT_EQ(port->finish(), ErrorCode::kDeviceTimeout) << "the retry had no job left";
    EXPECT_EQ(port->final_success(), "");
  }
}

// A server that takes the connection and never answers is reported when the
// deadline has passed, not later (the library's own wait for "100 Continue"
// counts in it).
TEST(CupsPort, ServerThatNeverAnswersIsReportedAtTheDeadline) {
  test_support::LoopbackPrintServer silent;
  ASSERT_TRUE(silent.listening());
  silent.stop_reading();
  auto port = make_cups_port("office@127.0.0.1:" + std::to_string(silent.port()),
                             PortSettings{std::chrono::milliseconds(1500)});
  port->write(job_bytes(100));
  const auto start = Clock::now();
  EXPECT_EQ(port->finish(), ErrorCode::kDeviceTimeout);
  const long long elapsed = ms_since(start);
  EXPECT_GE(elapsed, 1500);
  EXPECT_LT(elapsed, 1800);
}

}  // namespace
}  // namespace kestravo
