// The built program printing to a print queue of a private CUPS server
// (support/private_cups_server.h): the backend gets exactly the bytes a file
// printer gets, once, whatever the queue, the printer or the server does on
// the way, and the line after the screen says what became of the job.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"
#include "session_checks.h"
#include "support/child_process.h"
#include "support/fake_ipp_server.h"
#include "support/private_cups_server.h"

namespace kestravo::e2e {
namespace {

using test_support::PrivateCupsServer;

// A row's name as a test's: its words run together, each begun in capitals.
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  bool word_start = true;
  for (const char c : std::string_view(info.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word_start = false;
  }
  return name;
}

// A run of the large flag, without captions, to the queue testq of `cups`.
// The line after the screen: the program's name first, and for a job that
// printed, what was sent where and how many bytes, then the queue's words.
std::string after_screen(const std::string& queue_words, std::size_t bytes,
                         const std::string& printer = "cups:testq",
                         const std::string& what = "the large flag") {
  if (queue_words.rfind("printed as ", 0) == 0) {
    return "kestravo: " + printer + ": sent " + what + " (" + std::to_string(bytes) + " bytes), " +
           queue_words;
  }
  return "kestravo: " + queue_words;
}

// A run that prints to `printer` on the server at `server` (HOST:PORT), with
// its errors captured.
ProgramRun::Start queue_run(const std::string& server, const std::string& deadline_ms,
                            const std::string& printer = "cups:testq") {
  ProgramRun::Start how;
  how.capture_stderr = true;
  how.env = {{"KESTRAVO_PRINTER", printer},
             {"CUPS_SERVER", server},
             {"KESTRAVO_PRINTER_TIMEOUT_MS", deadline_ms}};
  return how;
}
ProgramRun::Start queue_run(const PrivateCupsServer& cups, const std::string& deadline_ms) {
  return queue_run(cups.server(), deadline_ms);
}

// The destination by libcups's rules: CUPS_SERVER over the user's
// client.conf, a server named after '@' over both, and "cups:" alone the
// server's default queue. Each run prints on the server it names, and only
// there; a printer slower than the deadline is followed without a message.
TEST(PrintQueue, QueueOfTheNamedServerGetsExactlyTheFlagOnce) {
  PrivateCupsServer near;
  if (std::string why; !near.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  PrivateCupsServer remote;
  if (std::string why; !remote.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  const std::string expected = file_printout();
  ASSERT_EQ(expected.size(), 14109u);
  ASSERT_TRUE(remote.tool({"lpadmin", "-d", "testq"}));
  struct Case {
    const char* name;
    std::string printer;
    bool cups_server;     // CUPS_SERVER names the remote server
    bool remote_printed;  // else the near one, named by client.conf
    const char* mode = "take";
  } const kCases[] = {
      {"CUPS_SERVER over client.conf", "cups:testq", true, true},
      {"client.conf alone", "cups:testq", false, false},
      {"QUEUE@HOST over CUPS_SERVER", "cups:testq@" + near.server(), true, false},
      {"the default queue", "cups:", true, true},
      // 3 s of printing against a deadline of 1 s: printing is not "not ready".
      {"a slow printer", "cups:testq", true, true, "slow"},
  };
  int near_jobs = 0;
  int remote_jobs = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(kBinary);
    std::filesystem::create_directory(run.folder() + "/.cups");
    ASSERT_FALSE(run.write_file(".cups/client.conf", "ServerName " + near.server() + "\n").empty());
    ProgramRun::Start how;
    how.capture_stderr = true;
    how.env = {{"KESTRAVO_PRINTER", c.printer},
               {"HOME", run.folder()},
               {"KESTRAVO_PRINTER_TIMEOUT_MS", "1000"}};
    if (c.cups_server) how.env.emplace_back("CUPS_SERVER", remote.server());
    const PrivateCupsServer& printer = c.remote_printed ? remote : near;
    printer.next_job(c.mode);
    ASSERT_TRUE(start_large_flag(run, how, ""));
    PtyDriver& d = run.driver();
    EXPECT_EQ(d.wait_exit(), exited_with(0)) << d.dump();
    EXPECT_EQ(d.screen_text(), flag_screen("", {}));
    const int id = ++(c.remote_printed ? remote_jobs : near_jobs);
    EXPECT_EQ(d.stderr_text(), after_screen("printed as testq-" + std::to_string(id) + "\n",
                                            expected.size(), c.printer));
    const auto job = printer.wait_printed(id, std::chrono::seconds(20));
    ASSERT_TRUE(job) << "the queue printed nothing";
    EXPECT_TRUE(*job == expected) << job->size() << " bytes, not the file printer's";
    EXPECT_EQ(near.printed().size(), static_cast<std::size_t>(near_jobs));
    EXPECT_EQ(remote.printed().size(), static_cast<std::size_t>(remote_jobs));
  }
}

// A printer or queue that cannot go on: message A, whose line names the
// reason and the printer's own words. ENTER while it still cannot go on
// looks again and sends nothing; once it can, ENTER ends with the job
// printed, once. ESC leaves the job queued, as the line says, and it prints
// when the printer comes back.
struct PrintQueueBlockedRow {
  const char* name;
  std::function<void(PrivateCupsServer&)> block;
  std::function<void(PrivateCupsServer&)> unblock;
  std::string why;  // what the line after the screen says after ESC
  int jobs = 1;     // jobs on the server while it cannot go on
};
const PrintQueueBlockedRow kPrintQueueBlockedRows[] = {
    {"the printer out of paper", [](PrivateCupsServer& s) { s.next_job("media-empty"); },
     [](PrivateCupsServer& s) {
       // ENTER before the backend has seen the paper would rightly be
       // message A again.
       s.paper_loaded();
       EXPECT_TRUE(s.wait_printed(1, 20s));
     },
     "job testq-1 waits in the queue: the printer reports media-empty: \"Out of paper\""},
    {"a backend that stops the queue", [](PrivateCupsServer& s) { s.next_job("stop"); },
     [](PrivateCupsServer& s) {
       EXPECT_TRUE(s.tool({"cupsenable", "testq"}));
     },
     "job testq-1 waits in the queue: the printer is stopped (paused): \"Printer on fire\""},
    {"a queue disabled with a reason",
     [](PrivateCupsServer& s) {
       EXPECT_TRUE(s.tool({"cupsdisable", "-r", "out of ribbon", "testq"}));
     },
     [](PrivateCupsServer& s) {
       EXPECT_TRUE(s.tool({"cupsenable", "testq"}));
     },
     "job testq-1 waits in the queue: the printer is stopped (paused): \"out of ribbon\""},
    {"a queue that accepts no jobs",
     [](PrivateCupsServer& s) {
       EXPECT_TRUE(s.tool({"cupsreject", "testq"}));
     },
     [](PrivateCupsServer& s) {
       EXPECT_TRUE(s.tool({"cupsaccept", "testq"}));
     },
     "", 0},
};
// Each row with ENTER and with ESC.
class PrintQueueBlocked : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(PrintQueueBlocked, QueueThatCannotGoOnIsNotReadyAndTheJobIsNeverSentTwice) {
  const std::string expected = file_printout();
  const PrintQueueBlockedRow& c = kPrintQueueBlockedRows[std::get<0>(GetParam())];
  const Key key = std::get<1>(GetParam()) ? Key::enter : Key::escape;
  {
    {
      PrivateCupsServer cups;
      if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
      c.block(cups);
      ProgramRun run(kBinary);
      ASSERT_TRUE(start_large_flag(run, queue_run(cups, "1000"), ""));
      PtyDriver& d = run.driver();
      ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA}), 20s)) << d.dump();
      if (key == Key::enter) {
        ASSERT_TRUE(d.press(Key::enter));
        ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA, kMessageA}), 20s)) << d.dump();
        EXPECT_EQ(cups.job_count(), c.jobs) << "ENTER sent the job again";
        c.unblock(cups);
        ASSERT_TRUE(d.press(Key::enter));
        EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
        EXPECT_EQ(d.stderr_text(), after_screen("printed as testq-1\n", expected.size()));
        EXPECT_EQ(cups.job_state(1).substr(0, 1), "9") << "not completed";
      } else {
        ASSERT_TRUE(d.press(Key::escape));
        EXPECT_EQ(d.wait_exit(), exited_with(0)) << d.dump();
        EXPECT_TRUE(cups.printed().empty());
        c.unblock(cups);
        if (c.jobs == 0) {
          EXPECT_EQ(d.stderr_text().rfind("kestravo: cups: the queue testq accepts no jobs: ", 0),
                    0u)
              << d.stderr_text();
          EXPECT_EQ(cups.job_count(), 0);
          return;
        }
        EXPECT_EQ(d.stderr_text(),
                  "kestravo: cups: " + c.why +
                      "; it stays queued and prints when the printer can go on (cancel testq-1 "
                      "removes it)\n");
        ASSERT_TRUE(cups.wait_printed(1, 20s)) << "the queued job never printed";
      }
      const auto printed = cups.printed();
      ASSERT_EQ(printed.size(), 1u) << "printed more than once";
      EXPECT_TRUE(printed.begin()->second == expected);
      EXPECT_EQ(cups.job_count(), 1);
    }
  }
}

std::string blocked_name(const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
  const PrintQueueBlockedRow& row = kPrintQueueBlockedRows[std::get<0>(info.param)];
  return row_name(::testing::TestParamInfo<PrintQueueBlockedRow>(row, info.index)) +
         (std::get<1>(info.param) ? "_Enter" : "_Escape");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PrintQueueBlocked,
    ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kPrintQueueBlockedRows)),
                       ::testing::Bool()),
    blocked_name);

// A job that ends on the server unprinted, aborted by a failing backend or
// cancelled from outside: message D. ENTER submits the whole flag as a new
// job, and the line names the old one; ESC says the flag was not printed.
struct PrintQueueJobEndedRow {
  const char* name;
  bool from_outside;
  Key key;
  std::string stderr_text;
};
const PrintQueueJobEndedRow kPrintQueueJobEndedRows[] = {
    {"a failing backend, ENTER", false, Key::enter, "printed as testq-2 (testq-1 was aborted)\n"},
    {"a failing backend, ESC", false, Key::escape,
     "cups: job testq-1 was aborted on the server; the flag was not printed\n"},
    {"cancelled from outside, ENTER", true, Key::enter,
     "printed as testq-2 (testq-1 was cancelled)\n"},
};
void PrintTo(const PrintQueueJobEndedRow& row, std::ostream* os) {
  *os << row.name;
}

class PrintQueueJobEnded : public ::testing::TestWithParam<PrintQueueJobEndedRow> {};

TEST_P(PrintQueueJobEnded, JobEndedOnTheServerIsInvalidDriveAndEnterSubmitsItAgain) {
  const std::string expected = file_printout();
  const PrintQueueJobEndedRow& c = GetParam();
  {
    PrivateCupsServer cups;
    if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
    if (c.from_outside) {
      ASSERT_TRUE(cups.tool({"cupsdisable", "testq"}));
    } else {
      cups.next_job("fail");
    }
    ProgramRun run(kBinary);
    ASSERT_TRUE(start_large_flag(run, queue_run(cups, "1000"), ""));
    PtyDriver& d = run.driver();
    std::vector<std::string> messages;
    if (c.from_outside) {
      messages.push_back(kMessageA);
      ASSERT_TRUE(wait_for_screen(d, flag_screen("", messages), 20s)) << d.dump();
      ASSERT_TRUE(cups.tool({"cancel", "testq-1"}));
      ASSERT_TRUE(cups.tool({"cupsenable", "testq"}));
      ASSERT_TRUE(d.press(Key::enter));
    }
    messages.push_back(kMessageD);
    ASSERT_TRUE(wait_for_screen(d, flag_screen("", messages), 20s)) << d.dump();
    ASSERT_TRUE(d.press(c.key));
    EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
    EXPECT_EQ(d.stderr_text(), after_screen(c.stderr_text, expected.size()));
    const auto printed = cups.printed();
    if (c.key == Key::enter) {
      ASSERT_EQ(printed.size(), 1u);
      EXPECT_EQ(printed.begin()->first, 2);
      EXPECT_TRUE(printed.begin()->second == expected);
    } else {
      EXPECT_TRUE(printed.empty());
      EXPECT_EQ(cups.job_count(), 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PrintQueueJobEnded, ::testing::ValuesIn(kPrintQueueJobEndedRows),
                         row_name<PrintQueueJobEndedRow>);

// The server's port in a line: "127.0.0.1:PORT" written with the real one.
std::string with_port(std::string line, const PrivateCupsServer& cups) {
  const std::string port = std::to_string(cups.port());
  for (std::size_t at; (at = line.find("PORT")) != std::string::npos;) line.replace(at, 4, port);
  return line;
}

// A server that keeps no job history forgets the job as soon as it has
// printed: its end event says it did, and the flag is printed once. A
// server that demands a password gets none (the library's prompt would
// take the user's keys): message D within the deadline, nothing printed,
// and a line that says what to do.
TEST(PrintQueue, ServerWithoutJobHistoryPrintsOnceAndOneThatAsksForAPasswordIsRefused) {
  const std::string expected = file_printout();
  struct Case {
    const char* name;
    PrivateCupsServer::Options options;
    std::vector<std::string> messages;
    std::size_t printed;
    std::string line;
  } const kCases[] = {
      {"no job history", {false, false}, {}, 1, "printed as testq-1"},
      {"a password demanded",
       {true, true},
       {kMessageD},
       0,
       "cups: the server 127.0.0.1:PORT asks for a password (creating the job on testq), and "
       "this program asks for none: print with a Kerberos ticket (kinit) where the server takes "
       "one, or to a queue that needs no password; the job was not submitted: it was left before "
       "its "
       "end"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PrivateCupsServer cups(c.options);
    if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
    ProgramRun run(kBinary);
    ASSERT_TRUE(start_large_flag(run, queue_run(cups, "2000"), ""));
    PtyDriver& d = run.driver();
    const auto started = Clock::now();
    if (!c.messages.empty()) {
      ASSERT_TRUE(wait_for_screen(d, flag_screen("", c.messages), 20s)) << d.dump();
      EXPECT_LT(Clock::now() - started, 2s);
      ASSERT_TRUE(d.press(Key::escape));
    }
    EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
    EXPECT_EQ(d.screen_text(), flag_screen("", c.messages));
    EXPECT_EQ(d.stderr_text(), after_screen(with_port(c.line, cups) + "\n", expected.size()));
    if (c.printed > 0) {
      ASSERT_TRUE(cups.wait_printed(1, 20s));
    }
    const auto printed = cups.printed();
    ASSERT_EQ(printed.size(), c.printed);
    if (c.printed > 0) {
      EXPECT_TRUE(printed.begin()->second == expected);
    }
  }
}

// A job waiting on a stopped printer, then cancelled from outside or its
// queue deleted: ESC looks at the job again, and the line no longer
// promises that it will print.
TEST(PrintQueue, JobEndedFromOutsideWhileItWaitsIsNotPromisedAtEsc) {
  struct Case {
    const char* name;
    std::vector<std::string> tool;
    std::string line;
  } const kCases[] = {
      {"cancelled",
       {"cancel", "testq-1"},
       "job testq-1 waits in the queue: the printer is stopped (paused): \"Printer on fire\"; job "
       "testq-1 was cancelled on the server; the flag was not printed"},
      {"its queue deleted",
       {"lpadmin", "-x", "testq"},
       "job testq-1 waits in the queue: the printer is stopped (paused): \"Printer on fire\"; the "
       "server no longer knows job testq-1 (its queue removed, or the job ended unseen): whether "
       "it printed cannot be known"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PrivateCupsServer cups;
    if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
    cups.next_job("stop");
    ProgramRun run(kBinary);
    ASSERT_TRUE(start_large_flag(run, queue_run(cups, "1000"), ""));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA}), 20s)) << d.dump();
    ASSERT_TRUE(cups.tool(c.tool));
    ASSERT_TRUE(d.press(Key::escape));
    EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
    EXPECT_EQ(d.stderr_text(), "kestravo: cups: " + c.line + "\n");
    EXPECT_TRUE(cups.printed().empty());
  }
}

// A job that prints slowly is followed without a message, but a key ends
// the wait at message A: ESC leaves at once, and the job prints once all
// the same;
// Ctrl+C stops the wait with message A, whose ENTER follows the job to its
// end.
class PrintQueueKey : public ::testing::TestWithParam<bool> {};

TEST_P(PrintQueueKey, KeyWhileTheJobIsFollowedEndsTheWait) {
  const std::string expected = file_printout();
  const bool escape = GetParam();
  {
    PrivateCupsServer cups;
    if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
    cups.next_job("slow");
    ProgramRun run(kBinary);
    ASSERT_TRUE(start_large_flag(run, queue_run(cups, "10000"), ""));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(
        d.wait_until([&](const PtyDriver&) { return cups.job_state(1).starts_with('5'); }, 20s))
        << "the job never started printing";
    const auto pressed = Clock::now();
    if (escape) {
      ASSERT_TRUE(d.press(Key::escape));
      EXPECT_EQ(d.wait_exit(), exited_with(0)) << d.dump();
      EXPECT_LT(Clock::now() - pressed, 2s);
      // The recovery handler shows its message, then finds the ESC.
      EXPECT_EQ(d.screen_text(), flag_screen("", {kMessageA}));
      EXPECT_EQ(d.stderr_text(),
                "kestravo: cups: job testq-1 is printing; the wait for it was "
                "stopped by a key; it stays queued (cancel testq-1 removes it)\n");
    } else {
      ASSERT_TRUE(d.write("\x03"));
      ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA}), 2s)) << d.dump();
      ASSERT_TRUE(d.press(Key::enter));
      EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
      EXPECT_EQ(d.stderr_text(), after_screen("printed as testq-1\n", expected.size()));
    }
    ASSERT_TRUE(cups.wait_printed(1, 20s));
    const auto printed = cups.printed();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed.begin()->second == expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, PrintQueueKey, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Escape" : "CtrlC");
                         });

// No scheduler: the line names the cause at once, and claims no deadline.
TEST(PrintQueue, NoSchedulerRunningSaysSoWithoutADeadline) {
  const int port = [] {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return 0;
    }
    return static_cast<int>(ntohs(address.sin_port));  // closed again: nothing listens there
  }();
  ASSERT_NE(port, 0);
  const std::string server = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string cups_server;
    std::string line;
  } const kCases[] = {
      {server, "cups: no connection to the server " + server +
                   ": the print server is not running (connection refused)"},
      {"/nonexistent/cups.sock",
       "cups: no connection to the server /nonexistent/cups.sock: the print server is not "
       "running (there is no /nonexistent/cups.sock)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cups_server);
    ProgramRun run(kBinary);
    ProgramRun::Start how;
    how.capture_stderr = true;
    how.env = {{"KESTRAVO_PRINTER", "cups:testq"},
               {"CUPS_SERVER", c.cups_server},
               {"KESTRAVO_PRINTER_TIMEOUT_MS", "10000"}};
    ASSERT_TRUE(start_large_flag(run, how, ""));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA}), 5s)) << d.dump();
    ASSERT_TRUE(d.press(Key::escape));
    EXPECT_EQ(d.wait_exit(), exited_with(0)) << d.dump();
    EXPECT_EQ(d.stderr_text(),
              "kestravo: " + c.line + "; the job was not submitted: it was left before its end\n");
  }
}

// A print server of the test's own for one queue, fakeq, whose job 1 is
// always in `job_state` (-1: none given), and whose Create-Job answers
// `create_status`.
test_support::FakeIppServer::Answer fake_queue(int job_state, ipp_status_t create_status) {
  return [=](ipp_t* request, const std::string& /*document*/) -> ipp_t* {
    ipp_t* response = nullptr;
    switch (ippGetOperation(request)) {
      case IPP_OP_CREATE_JOB:
        response = test_support::ipp_answer(request, create_status);
        ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 1);
        ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", IPP_JSTATE_HELD);
        return response;
      case IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS:
        response = test_support::ipp_answer(request, IPP_STATUS_OK);
        ippAddInteger(response, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-subscription-id", 1);
        return response;
      case IPP_OP_GET_JOB_ATTRIBUTES:
        response = test_support::ipp_answer(request, IPP_STATUS_OK);
        if (job_state >= 0) {
          ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", job_state);
        }
        ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "number-of-documents", 1);
        return response;
      case IPP_OP_GET_PRINTER_ATTRIBUTES:
        response = test_support::ipp_answer(request, IPP_STATUS_OK);
        ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
        ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", nullptr,
                     "none");
        return response;
      default:
        return test_support::ipp_answer(request, IPP_STATUS_OK);
    }
  };
}

// Job states outside the standard's list, or none at all, are no progress:
// message A once the deadline has passed, and ESC leaves the job queued. A
// status of 0x0003 (successful-ok-ignored-subscriptions) is success, like
// every successful one: the job is followed and prints. The server gets the
// document once in every row.
struct PrintQueueOddStateRow {
  const char* name;
  int job_state;
  ipp_status_t create_status;
  std::string line;  // after the screen, with STATE for the state's words
};
const PrintQueueOddStateRow kPrintQueueOddStateRows[] = {
    {"state 0", 0, IPP_STATUS_OK, "unknown state 0"},
    {"state 2", 2, IPP_STATUS_OK, "unknown state 2"},
    {"state 6", 6, IPP_STATUS_OK, "stopped"},
    {"state 99", 99, IPP_STATUS_OK, "unknown state 99"},
    {"no state", -1, IPP_STATUS_OK, "no state given"},
    {"completed, subscriptions ignored", IPP_JSTATE_COMPLETED, IPP_STATUS_OK_IGNORED_SUBSCRIPTIONS,
     ""},
};
void PrintTo(const PrintQueueOddStateRow& row, std::ostream* os) {
  *os << row.name;
}

class PrintQueueOddState : public ::testing::TestWithParam<PrintQueueOddStateRow> {};

TEST_P(PrintQueueOddState, OddJobStatesAreNoProgressAndEverySuccessfulStatusIsSuccess) {
  const std::string expected = file_printout();
  const PrintQueueOddStateRow& c = GetParam();
  {
    test_support::FakeIppServer fake(fake_queue(c.job_state, c.create_status));
    ASSERT_TRUE(fake.listening());
    ProgramRun run(kBinary);
    ASSERT_TRUE(start_large_flag(run, queue_run(fake.server(), "500", "cups:fakeq"), ""));
    PtyDriver& d = run.driver();
    if (c.line.empty()) {
      EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
      EXPECT_EQ(d.screen_text(), flag_screen("", {}));
      EXPECT_EQ(d.stderr_text(),
                after_screen("printed as fakeq-1\n", expected.size(), "cups:fakeq"));
    } else {
      ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA}), 20s)) << d.dump();
      ASSERT_TRUE(d.press(Key::escape));
      EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
      EXPECT_EQ(d.stderr_text(),
                "kestravo: cups: job fakeq-1 waits in the queue: no progress within 500 ms (" +
                    c.line +
                    "); it stays queued and prints when the printer can go on (cancel fakeq-1 "
                    "removes it)\n");
    }
    EXPECT_EQ(fake.documents(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PrintQueueOddState, ::testing::ValuesIn(kPrintQueueOddStateRows),
                         row_name<PrintQueueOddStateRow>);

// The CUPS client library is loaded only when a queue is used: without it
// (hidden here by an empty file in a mount namespace of the program's own)
// the program starts as ever, a queue gives message D, and the line after
// the screen says why. Needs root (unshare -m).
TEST(PrintQueue, WithoutTheCupsLibraryAQueueIsInvalidDriveAndSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "not running as root: no mount namespace";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare";
  std::error_code error;
  const std::filesystem::path library =
      std::filesystem::canonical("/lib/x86_64-linux-gnu/libcups.so.2", error);
  if (error) GTEST_SKIP() << "no libcups.so.2 where this test hides it";
  ProgramRun run(kBinary);
  ProgramRun::Start how;
  how.capture_stderr = true;
  how.env = {{"KESTRAVO_PRINTER", "cups:testq"}};
  how.wrapper = {
      "/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind /dev/null \"$0\" && exec \"$1\"",
      library.string()};
  ASSERT_TRUE(start_large_flag(run, how, ""));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageD}), 20s)) << d.dump();
  ASSERT_TRUE(d.press(Key::escape));
  EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
  // Then the loader's own words, which name the library as it found it.
  const std::string said = d.stderr_text();
  EXPECT_TRUE(said.starts_with("kestravo: cups: the CUPS client library cannot be loaded: ") &&
              said.find("libcups.so.2") != std::string::npos && said.ends_with("\n") &&
              std::count(said.begin(), said.end(), '\n') == 1)
      << said;
}

// A server that holds its answers past the deadline, or that goes away
// while the job prints and comes back: message A within the deadline, and
// ENTER follows the same job to its end (the server prints it again from
// its start after a restart). One job, printed once, and a line that says so.
struct PrintQueueHeldRow {
  const char* name;
  bool restart;  // else paused
  Key key;
  std::string line;  // after ESC, with PORT for the server's port
};
const PrintQueueHeldRow kPrintQueueHeldRows[] = {
    {"answers held, ENTER", false, Key::enter, "printed as testq-1"},
    {"restarted mid-job, ENTER", true, Key::enter, "printed as testq-1"},
    {"answers held, ESC", false, Key::escape,
     "cups: no answer from the server 127.0.0.1:PORT within 1000 ms (following job testq-1); "
     "job testq-1 stays queued (cancel testq-1 removes it)"},
    {"gone mid-job, ESC", true, Key::escape,
     "cups: the server 127.0.0.1:PORT went away (following job testq-1); "
     "job testq-1 stays queued (cancel testq-1 removes it)"},
};
void PrintTo(const PrintQueueHeldRow& row, std::ostream* os) {
  *os << row.name;
}

class PrintQueueHeld : public ::testing::TestWithParam<PrintQueueHeldRow> {};

TEST_P(PrintQueueHeld, ServerThatHoldsItsAnswersOrRestartsIsNotReadyAndEnterFollowsTheSameJob) {
  const std::string expected = file_printout();
  const PrintQueueHeldRow& c = GetParam();
  {
    PrivateCupsServer cups;
    if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
    cups.next_job("slow");
    ProgramRun run(kBinary);
    ASSERT_TRUE(start_large_flag(run, queue_run(cups, "1000"), ""));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(
        d.wait_until([&](const PtyDriver&) { return cups.job_state(1).starts_with('5'); }, 20s))
        << "the job never started printing";
    const auto held = Clock::now();
    if (c.restart) {
      cups.stop();
    } else {
      cups.pause();
    }
    ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA}), 10s)) << d.dump();
    EXPECT_LT(Clock::now() - held, 5s);
    d.pump(2s);  // gone, or its answers held, for longer than the deadline
    if (c.key == Key::escape) {
      ASSERT_TRUE(d.press(Key::escape));
      EXPECT_EQ(d.wait_exit(), exited_with(0)) << d.dump();
    }
    if (c.restart) {
      std::string why;
      ASSERT_TRUE(cups.start_again(&why)) << why;
    } else {
      cups.resume();
    }
    if (c.key == Key::enter) {
      ASSERT_TRUE(d.press(Key::enter));
      EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
    }
    EXPECT_EQ(d.screen_text(), flag_screen("", {kMessageA}));
    EXPECT_EQ(d.stderr_text(), after_screen(with_port(c.line, cups) + "\n", expected.size()));
    // As the line says, the job prints, and once: after ESC too.
    ASSERT_TRUE(cups.wait_printed(1, 20s)) << "the job never printed";
    const auto printed = cups.printed();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed.begin()->second == expected);
    EXPECT_EQ(cups.job_count(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PrintQueueHeld, ::testing::ValuesIn(kPrintQueueHeldRows),
                         row_name<PrintQueueHeldRow>);

// A caption file of seven captions of 100,000 bytes each: a job of 714,123
// bytes to the queue.
std::string seven_long_captions() {
  std::string captions = "0";
  for (char c = 'a'; c < 'a' + 7; ++c) captions += ",\"" + std::string(100000, c) + "\"";
  return captions + "\r\n";
}

// A relay between the program and the server that passes on at most
// `limit` bytes towards the server and then stops reading: the program is
// stuck part-way through sending the job. cut() ends every connection.
class StallingRelay {
 public:
  StallingRelay(int upstream_port, std::size_t limit) : upstream_(upstream_port), limit_(limit) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(listener_.get(), 8) == 0 &&
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    auto stop = test_support::make_pipe();
    auto wake = test_support::make_pipe(O_CLOEXEC | O_NONBLOCK);
    if (stop && wake) {
      stop_ = std::move(*stop);
      wake_ = std::move(*wake);
    } else {
      port_ = 0;
    }
    thread_ = std::thread([this] { relay(); });
  }
  ~StallingRelay() {
    cut();
    thread_.join();
  }
  int port() const { return port_; }
  std::size_t passed() const { return passed_; }
  // Ends the connections it relays (the server sees them cut), and passes
  // everything from now on.
  void drop_and_unlimit() {
    drop_ = true;
    limit_ = SIZE_MAX;
    const char wake = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_.write.get(), &wake, 1);
  }
  void cut() { stop_.write.reset(); }

 private:
  void relay() {
    std::vector<std::pair<int, int>> pairs;  // (from the program, to the server)
    char buffer[16384];
    for (;;) {
      std::vector<pollfd> fds{{stop_.read.get(), POLLIN, 0},
                              {listener_.get(), POLLIN, 0},
                              {wake_.read.get(), POLLIN, 0}};
      for (const auto& [client, server] : pairs) {
        fds.push_back({client, static_cast<short>(passed_ < limit_ ? POLLIN : 0), 0});
        fds.push_back({server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[2].revents != 0) {
        char drained[16];
        while (::read(wake_.read.get(), drained, sizeof drained) > 0) {
        }
        if (drop_.exchange(false)) {
          for (const auto& [client, server] : pairs) {
            ::close(client);
            ::close(server);
          }
          pairs.clear();
        }
        continue;
      }
      if (fds[1].revents & POLLIN) {
        const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(upstream_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          ::close(client);
          ::close(server);
          continue;
        }
        pairs.emplace_back(client, server);
        continue;
      }
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto [client, server] = pairs[i];
        bool closed = false;
        if (fds[3 + 2 * i].revents != 0) {
          const ssize_t n = ::read(client, buffer, std::min(sizeof buffer, limit_ - passed_));
          if (n <= 0 || ::write(server, buffer, static_cast<std::size_t>(n)) != n) closed = true;
          if (n > 0) passed_ += static_cast<std::size_t>(n);
        }
        if (fds[4 + 2 * i].revents != 0) {
          const ssize_t n = ::read(server, buffer, sizeof buffer);
          if (n <= 0 || ::write(client, buffer, static_cast<std::size_t>(n)) != n) closed = true;
        }
        if (closed) {
          ::close(client);
          ::close(server);
          pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    for (const auto& [client, server] : pairs) {
      ::close(client);
      ::close(server);
    }
  }

  int upstream_;
  std::atomic<std::size_t> limit_;
  UniqueFd listener_;
  int port_ = 0;
  test_support::Pipe stop_;  // its write end closed: the relay ends
  test_support::Pipe wake_;
  std::atomic<std::size_t> passed_{0};
  std::atomic<bool> drop_{false};
  std::thread thread_;
};

// The program killed (kill -9, as the OOM killer does) or ended by a signal
// while the job is part-way to the server: nothing of it is ever printed.
class PrintQueueEnded : public ::testing::TestWithParam<int> {};

TEST_P(PrintQueueEnded, ProgramEndedWhileSendingTheJobPrintsNothing) {
  {
    const int sig = GetParam();
    PrivateCupsServer cups;
    if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
    // A job of 714,123 bytes, stopped after about a third of it.
    const std::string captions = seven_long_captions();
    StallingRelay relay(cups.port(), 250000);
    ASSERT_NE(relay.port(), 0);
    ProgramRun run(kBinary);
    ASSERT_FALSE(run.write_file("captions.txt", captions).empty());
    const ProgramRun::Start how = queue_run("127.0.0.1:" + std::to_string(relay.port()), "20000");
    ASSERT_TRUE(start_large_flag(run, how, "captions.txt"));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(d.wait_until([&](const PtyDriver&) { return relay.passed() >= 250000; }, 20s))
        << "the job never reached the relay's limit; it passed " << relay.passed();
    ASSERT_TRUE(d.kill(sig));
    EXPECT_EQ(d.wait_exit(), killed_by(sig));
    relay.cut();
    // The job waits for its document, held, until the server gives it up.
    EXPECT_EQ(cups.job_state(1), "4 job-incoming");
    const std::string in_the_end = cups.job_state_once_given_up(1);
    std::cerr << "job testq-1 in the end: " << in_the_end << "\n";
    EXPECT_FALSE(in_the_end.starts_with('4')) << "the server did not give the job up";
    EXPECT_TRUE(cups.printed().empty()) << "part of the job printed";
    EXPECT_NE(in_the_end.substr(0, 1), "9");
  }
}

INSTANTIATE_TEST_SUITE_P(BySignal, PrintQueueEnded, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// A connection that stops taking the job part-way through its document,
// and is then cut: message A within the deadline. ENTER cancels the cut-off
// job, which the server still waits for, before it submits the whole flag
// as a new one: one complete job, printed once, and the line names both.
TEST(PrintQueue, JobCutOffWhileSentIsCancelledBeforeTheNewOne) {
  PrivateCupsServer cups;
  if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  const std::string captions = seven_long_captions();
  const std::string expected = file_printout(captions);
  ASSERT_GT(expected.size(), 700000u);
  StallingRelay relay(cups.port(), 250000);
  ASSERT_NE(relay.port(), 0);
  ProgramRun run(kBinary);
  ASSERT_FALSE(run.write_file("captions.txt", captions).empty());
  const ProgramRun::Start how = queue_run("127.0.0.1:" + std::to_string(relay.port()), "1000");
  ASSERT_TRUE(start_large_flag(run, how, "captions.txt"));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_screen(d, flag_screen("captions.txt", {kMessageA}), 20s)) << d.dump();
  relay.drop_and_unlimit();
  ASSERT_TRUE(d.press(Key::enter));
  EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
  EXPECT_EQ(d.screen_text(), flag_screen("captions.txt", {kMessageA}));
  EXPECT_EQ(d.stderr_text(),
            after_screen("printed as testq-2 (testq-1 was cut off and cancelled)\n",
                         expected.size(), "cups:testq", "the large flag with 7 caption lines"));
  EXPECT_EQ(cups.job_state(1).substr(0, 1), "7") << cups.job_state(1);
  const auto printed = cups.printed();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed.begin()->first, 2);
  EXPECT_TRUE(printed.begin()->second == expected) << printed.begin()->second.size();
}

// The server stopped and started again while the job is part-way to it: the
// job comes back held, without its document and without job-incoming.
// ENTER cancels it and submits the whole flag anew: printed once.
TEST(PrintQueue, ServerRestartedDuringTheUploadGetsTheJobAnew) {
  PrivateCupsServer cups;
  if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  const std::string captions = seven_long_captions();
  const std::string expected = file_printout(captions);
  StallingRelay relay(cups.port(), 250000);
  ASSERT_NE(relay.port(), 0);
  ProgramRun run(kBinary);
  ASSERT_FALSE(run.write_file("captions.txt", captions).empty());
  const ProgramRun::Start how = queue_run("127.0.0.1:" + std::to_string(relay.port()), "1000");
  ASSERT_TRUE(start_large_flag(run, how, "captions.txt"));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(d.wait_until([&](const PtyDriver&) { return relay.passed() >= 250000; }, 20s));
  cups.stop();
  relay.drop_and_unlimit();
  ASSERT_TRUE(wait_for_screen(d, flag_screen("captions.txt", {kMessageA}), 20s)) << d.dump();
  std::string why;
  ASSERT_TRUE(cups.start_again(&why)) << why;
  ASSERT_TRUE(d.press(Key::enter));
  EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
  EXPECT_EQ(d.screen_text(), flag_screen("captions.txt", {kMessageA}));
  EXPECT_EQ(d.stderr_text(),
            after_screen("printed as testq-2 (testq-1 was cut off and cancelled)\n",
                         expected.size(), "cups:testq", "the large flag with 7 caption lines"));
  ASSERT_TRUE(cups.wait_printed(2, 20s));
  const auto printed = cups.printed();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed.begin()->second == expected) << printed.begin()->second.size();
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
      std::find(
          lines.begin(), lines.end(),
          "cups KESTRAVO_PRINTER=cups:testq gets the bytes raw (raw queue), device capture:/job"),
      lines.end())
      << result.out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "now KESTRAVO_PRINTER=cups:testq set in the environment: a print queue");
}

// Every name the server takes is listed with a value the program takes: a
// shell that reads the listed value gets exactly the queue's name, and the
// program prints to it. U+009B (a C1 control) is escaped.
TEST(NetworkPrinter, ListOfPrintersOffersEveryQueueNameTheServerTakesQuotedForTheShell) {
  PrivateCupsServer cups;
  if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash to read the values";
  const std::vector<std::string> names = {
      "Dr\xc3\xbc"
      "cker",
      "semi;colon", "dollar$HOME",
      "csi\xc2\x9b"
      "2J"};
  for (const std::string& name : names) {
    ASSERT_TRUE(cups.tool({"lpadmin", "-p", name, "-E", "-v", "capture:/job"})) << name;
  }
  const CommandResult result = run_without_terminal(
      kBinary, {"--list-printers"},
      {{"CUPS_SERVER", cups.server()}, {"KESTRAVO_PRINTER", "cups:semi;colon"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.find('\x9b'), std::string::npos) << "a raw U+009B";
  std::vector<std::string> values;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    std::string value;
    words >> kind >> value;
    if (kind == "cups" && value != "KESTRAVO_PRINTER=cups:testq") values.push_back(value);
  }
  // In the server's order.
  std::vector<std::string> read_back;
  for (const std::string& value : values) {
    read_back.push_back(
        run_without_terminal("/bin/bash",
                             {"-c", "eval \"$0\"; printf %s \"$KESTRAVO_PRINTER\"", value})
            .out);
  }
  std::vector<std::string> wanted;
  for (const std::string& name : names) wanted.push_back("cups:" + name);
  std::sort(read_back.begin(), read_back.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(read_back, wanted) << result.out;
  EXPECT_NE(result.out.find("now   KESTRAVO_PRINTER='cups:semi;colon'"), std::string::npos)
      << result.out;
  ProgramRun run(kBinary);
  ProgramRun::Start how = queue_run(cups, "2000");
  how.env[0].second = "cups:semi;colon";
  ASSERT_TRUE(start_large_flag(run, how, ""));
  EXPECT_EQ(run.driver().wait_exit(30s), exited_with(0)) << run.driver().dump();
  EXPECT_EQ(run.driver().stderr_text(),
            after_screen("printed as semi;colon-1\n", file_printout().size(), "cups:semi;colon"));
}

// A queue's name given without "cups:" is taken for a device path, and the
// line says to use cups:NAME.
TEST(PrintQueue, QueueNameWithoutThePrefixIsPointedOut) {
  PrivateCupsServer cups;
  if (std::string why; !cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  ProgramRun run(kBinary);
  ProgramRun::Start how = queue_run(cups, "1000");
  how.env[0].second = "testq";
  ASSERT_TRUE(start_large_flag(run, how, ""));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageD}), 20s)) << d.dump();
  ASSERT_TRUE(d.press(Key::escape));
  EXPECT_EQ(d.wait_exit(), exited_with(0)) << d.dump();
  EXPECT_EQ(d.stderr_text(),
            "kestravo: testq: No such file or directory; the print server has a "
            "queue testq: use cups:testq\n");
}

// A Create-Job whose answer comes after the deadline: message A. The job
// the server made all the same is found by its name before the retry
// submits the flag as a new job, and cancelled; the line names it, and the
// server prints one job.
TEST(PrintQueue, JobWhoseCreationWentUnansweredIsCancelledBeforeTheRetry) {
  const std::string expected = file_printout();
  std::mutex mutex;
  std::map<int, std::string> names;  // the jobs made, by id
  std::vector<int> cancelled;
  test_support::FakeIppServer fake([&](ipp_t* request, const std::string&) -> ipp_t* {
    const std::lock_guard<std::mutex> lock(mutex);
    ipp_t* response = test_support::ipp_answer(request, IPP_STATUS_OK);
    switch (ippGetOperation(request)) {
      case IPP_OP_CREATE_JOB: {
        const int id = static_cast<int>(names.size()) + 1;
        names[id] = ippGetString(ippFindAttribute(request, "job-name", IPP_TAG_NAME), 0, nullptr);
        ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", id);
        // The first answer comes too late: the server is slow, not gone.
        if (id == 1) std::this_thread::sleep_for(1500ms);
        break;
      }
      case IPP_OP_GET_JOBS:
        for (const auto& [id, name] : names) {
          ippAddSeparator(response);
          ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", id);
          ippAddString(response, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
        }
        break;
      case IPP_OP_CANCEL_JOB:
        cancelled.push_back(ippGetInteger(ippFindAttribute(request, "job-id", IPP_TAG_INTEGER), 0));
        break;
      case IPP_OP_GET_JOB_ATTRIBUTES:
        ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", IPP_JSTATE_COMPLETED);
        break;
      default:
        break;
    }
    return response;
  });
  ASSERT_TRUE(fake.listening());
  ProgramRun run(kBinary);
  ASSERT_TRUE(start_large_flag(run, queue_run(fake.server(), "500", "cups:fakeq"), ""));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA}), 20s)) << d.dump();
  ASSERT_TRUE(d.press(Key::enter));
  EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
  EXPECT_EQ(d.stderr_text(),
            after_screen("printed as fakeq-2 (an unanswered job fakeq-1 was cancelled)\n",
                         expected.size(), "cups:fakeq"));
  EXPECT_EQ(fake.documents(), 1);
  const std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(cancelled, std::vector<int>{1});
}

// A server that takes the whole document and answers too late: message A.
// ESC says the job may print (it was not cut off), not that it was never
// submitted; ENTER finds it printed. The server gets the document once.
TEST(PrintQueue, DocumentSentWholeWithoutAnAnswerIsNotCalledUnsubmitted) {
  const std::string expected = file_printout();
  for (const Key key : {Key::escape, Key::enter}) {
    SCOPED_TRACE(key == Key::enter ? "ENTER" : "ESC");
    test_support::FakeIppServer fake([](ipp_t* request, const std::string& document) -> ipp_t* {
      ipp_t* response = test_support::ipp_answer(request, IPP_STATUS_OK);
      switch (ippGetOperation(request)) {
        case IPP_OP_CREATE_JOB:
          ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 1);
          break;
        case IPP_OP_SEND_DOCUMENT:
          // A slow server: the answer comes after the program's deadline.
          if (!document.empty()) std::this_thread::sleep_for(1300ms);
          break;
        case IPP_OP_GET_JOB_ATTRIBUTES:
          ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", IPP_JSTATE_COMPLETED);
          ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "number-of-documents", 1);
          break;
        default:
          break;
      }
      return response;
    });
    ASSERT_TRUE(fake.listening());
    ProgramRun run(kBinary);
    ASSERT_TRUE(start_large_flag(run, queue_run(fake.server(), "1000", "cups:fakeq"), ""));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageA}), 20s)) << d.dump();
    ASSERT_TRUE(d.press(key));
    EXPECT_EQ(d.wait_exit(30s), exited_with(0)) << d.dump();
    if (key == Key::enter) {
      EXPECT_EQ(d.stderr_text(),
                after_screen("printed as fakeq-1\n", expected.size(), "cups:fakeq"));
    } else {
      EXPECT_EQ(
          d.stderr_text(),
          "kestravo: cups: no answer from the server " + fake.server() +
              " within 1000 ms (sending the job); every byte of job fakeq-1 was sent, but the "
              "server did not confirm it: if it has the whole job it prints it (cancel "
              "fakeq-1 removes it)\n");
    }
    EXPECT_EQ(fake.documents(), 1);
  }
}

// --list-printers against a server whose queue names would drive the
// terminal (a title, a clear, a forged line, U+009B): every control
// character is escaped in a value the shell reads back as the name, and
// nothing else reaches the terminal. A server whose answer is not IPP says
// so rather than "Success".
TEST(NetworkPrinter, ListOfPrintersEscapesHostileQueueNamesAndSaysWhenTheAnswerIsUnreadable) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash to read the values";
  const std::vector<std::string> names = {"title\x1b]0;owned\x07", "clear\x1b[2J",
                                          "x\nKESTRAVO_PRINTER=/dev/sda",
                                          "csi\xc2\x9b"
                                          "2J"};
  test_support::FakeIppServer fake([&](ipp_t* request, const std::string&) -> ipp_t* {
    ipp_t* response = test_support::ipp_answer(request, IPP_STATUS_OK);
    if (ippGetOperation(request) != IPP_OP_CUPS_GET_PRINTERS) return response;
    for (const std::string& name : names) {
      ippAddSeparator(response);
      ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, name.c_str());
      ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, "capture:/job");
      ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-type", 0);
      ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    }
    return response;
  });
  ASSERT_TRUE(fake.listening());
  const CommandResult result =
      run_without_terminal(kBinary, {"--list-printers"},
                           {{"CUPS_SERVER", fake.server()}, {"KESTRAVO_PRINTER", "file:x"}});
  EXPECT_EQ(result.status, 0);
  for (const char byte : result.out) {
    const auto b = static_cast<unsigned char>(byte);
    EXPECT_TRUE(byte == '\n' || (b >= ' ' && b < 127))
        << "raw byte " << int{b} << ": " << result.out;
  }
  std::vector<std::string> read_back;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    std::string value;
    words >> kind >> value;
    if (kind != "cups") continue;
    read_back.push_back(
        run_without_terminal("/bin/bash",
                             {"-c", "eval \"$0\"; printf %s \"$KESTRAVO_PRINTER\"", value})
            .out);
  }
  std::vector<std::string> wanted;
  for (const std::string& name : names) wanted.push_back("cups:" + name);
  std::sort(read_back.begin(), read_back.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(read_back, wanted) << result.out;

  test_support::FakeIppServer garbled([](ipp_t*, const std::string&) -> ipp_t* { return nullptr; });
  ASSERT_TRUE(garbled.listening());
  const CommandResult unreadable =
      run_without_terminal(kBinary, {"--list-printers"},
                           {{"CUPS_SERVER", garbled.server()}, {"KESTRAVO_PRINTER", "file:x"}});
  EXPECT_EQ(unreadable.status, 0);
  EXPECT_NE(unreadable.out.find("no print queues: " + garbled.server() +
                                ": the print server's answer could not be read\n"),
            std::string::npos)
      << unreadable.out;
}

}  // namespace
}  // namespace kestravo::e2e
