// The caption file through the built program: files larger than any limit
// on what a reader would hold, and a file on a file system that never
// answers a read (a hung network mount, here a FUSE file system of the
// test's own whose reads wait for ever).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"
#include "session_checks.h"
#include "support/child_process.h"
#include "support/loopback_print_server.h"

extern char** environ;

namespace kestravo::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kCanonicalCaptions =
    "This is line one\r\nThis is line two\r\n\r\n\r\n\r\n\r\nThis is line 7\r\n";

// A caption file goes to the printer as it stands, or converted from UTF-8
// into the printer's table (PC437), as a whole: converted only when all its
// caption lines read as UTF-8 with every character in PC437 or
// transliterated into it. One file each.
TEST(CaptionFile, AFileIsPrintedAsItStandsOrConvertedFromUtf8AsAWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // the caption lines, in quotes in the file
    std::string printed;             // as the printer gets them
  } const kCases[] = {
      {"PC437 lines that happen to be valid UTF-8",
       {"\xC9\xBB", "\xC3\xBF \xCD\xBB", "\xE1\x81\x82"},
       "\xC9\xBB\r\n\xC3\xBF \xCD\xBB\r\n\xE1\x81\x82\r\n"},
      {"\"Caf\xC3\xA9\" in PC437", {"Caf\x82"}, "Caf\x82\r\n"},
      {"\"Caf\xC3\xA9\" in UTF-8", {"Caf\xC3\xA9"}, "Caf\x82\r\n"},
      {"\"5 \xE2\x82\xAC\" in UTF-8", {"5 \xE2\x82\xAC"}, "5 EUR\r\n"},
      {"UTF-8 beside PC437 in one file",
       {"Caf\xC3\xA9", "\xC9\xBB"},
       "Caf\xC3\xA9\r\n\xC9\xBB\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(kBinary);
    // The number, then the seven caption fields.
    std::string file = "0";
    for (std::size_t i = 0; i < 7; ++i) {
      file += i < c.lines.size() ? ",\"" + c.lines[i] + "\"" : ",";
    }
    ASSERT_FALSE(run.write_file("captions.txt", file + "\r\n").empty());
    ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, "captions.txt"));
    ASSERT_NO_FATAL_FAILURE(expect_exit_zero(run.driver()));
    const auto bytes = run.printer_bytes();
    ASSERT_TRUE(bytes) << "nothing printed\n" << run.driver().dump();
    // The reset and the two empty lines, then the caption lines.
    const std::string tail = "\x1b\x40\r\n\r\n" + c.printed;
    ASSERT_GE(bytes->size(), tail.size());
    EXPECT_EQ(bytes->substr(bytes->size() - tail.size()), tail);
  }
}

// A caption file of more than 150 MB whose fields lie on both sides of
// 150 MB of NUL bytes (a sparse hole, made at once; NULs are dropped
// wherever they occur): it is read to its end and printed, not called
// damaged as a reader that stopped at 16 MiB would.
TEST(CaptionFile, FileOfMoreThan150MBIsReadAndPrinted) {
  ProgramRun run(kBinary);
  const std::string path = run.write_file("big.txt", "    ,\"This is line one\",");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(::truncate(path.c_str(), 150'000'000), 0) << std::strerror(errno);
  std::ofstream(path, std::ios::binary | std::ios::app)
      << "\"This is line two\",,,,,\"This is line 7\"\r\n";
  ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, "big.txt"));
  PtyDriver& d = run.driver();
  const auto status = d.wait_exit();
  ASSERT_TRUE(status) << d.dump();
  EXPECT_EQ(*status, exited_with(0));
  EXPECT_EQ(d.screen_text(), large_flag_screen({{20, kLargeFlagPrompt + "big.txt"}}));
  const auto bytes = run.printer_bytes();
  ASSERT_TRUE(bytes) << "nothing printed";
  const std::string tail = "\x1b\x40\r\n\r\n" + kCanonicalCaptions;
  ASSERT_EQ(bytes->size(), 14109 + 60u);
  EXPECT_EQ(bytes->substr(bytes->size() - tail.size()), tail);
}

#ifdef KESTRAVO_NEVER_ANSWERING_FS
// A caption line of 100 MB (an early unclosed quote in a large file makes
// one) is printed under a limit of 450,000 KB of address space, and its peak
// resident set stays far below two copies of the line: the line is held
// once, and sent with its line end without joining them. To a print server
// too, a port that resumes at the line: what the resume tracker keeps of the
// line is dropped as the printer confirms it, not after the whole line went.
// The limit cannot be set under the address sanitizer, which reserves far
// more.
TEST(CaptionFile, A100MBCaptionLineIsPrintedUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit";
#endif
#endif
  constexpr std::size_t kLine = 100'000'000;
  for (const bool to_server : {false, true}) {
    SCOPED_TRACE(to_server ? "a socket:// print server" : "a file: printer");
    ProgramRun run(kBinary);
    const std::string path = run.write_file("long.txt", "    ,\"");
    ASSERT_FALSE(path.empty());
    {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      const std::string block(1 << 20, 'x');
      for (std::size_t left = kLine; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
      out << "\",,,,,,\r\n";
      ASSERT_TRUE(out.good());
    }
    std::optional<test_support::LoopbackPrintServer> server;
    ProgramRun::Start how;
    if (to_server) {
      server.emplace();
      ASSERT_TRUE(server->listening()) << "no loopback listener";
      how.env = {{"KESTRAVO_PRINTER", "socket://" + server->target()}};
    }
    how.wrapper = {"/bin/sh", "-c", "ulimit -v 450000 && exec \"$0\""};
    ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, "long.txt", how));
    PtyDriver& d = run.driver();
    const auto status = d.wait_exit(60s);
    ASSERT_TRUE(status) << d.dump();
    EXPECT_EQ(*status, exited_with(0)) << d.dump();
    EXPECT_EQ(d.screen_text().find("Out of memory"), std::string::npos) << d.dump();
    // The line once and the program itself, far from a second copy of it.
    EXPECT_LE(d.peak_rss_kb() * 1024L, static_cast<long>(kLine + (48U << 20)))
        << "peak resident set in bytes";
    if (server) {
      ASSERT_TRUE(server->wait_for_end());
    }
    const auto bytes =
        server ? std::optional<std::string>(server->received()) : run.printer_bytes();
    ASSERT_TRUE(bytes) << "nothing printed";
    EXPECT_GE(bytes->size(), 14109 + kLine + 2);
    // The line whole, once, with its line end.
    const std::size_t first = bytes->find('x');
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(bytes->find_first_not_of('x', first), first + kLine);
    EXPECT_EQ(bytes->substr(first + kLine, 2), "\r\n");
  }
}

// The test's FUSE file system mounted on a folder, holding caption.txt;
// unmounted (the file system told to end) when it goes out of scope.
class NeverAnsweringMount {
 public:
  ~NeverAnsweringMount() {
    // Closing the events pipe lets its reads go; SIGTERM ends it.
    events_.reset();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!test_support::ended_within(pid_, 10s)) ::kill(pid_, SIGKILL);
    const auto status = test_support::wait_for_exit(pid_);
    // Killed before it could unmount: detach the mount (as root).
    if (!status || !WIFEXITED(*status)) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }

  // Mounts it on `folder` (created); false and why when it cannot. With
  // `answer_ms` every read is answered that long after it arrives; with
  // `line_bytes` the file's seventh line is that many x's.
  bool mount(const std::string& folder, std::string* why,
             std::optional<int> answer_ms = std::nullopt, std::size_t line_bytes = 0) {
    if (::mkdir(folder.c_str(), 0755) != 0) return fail(why, "mkdir");
    auto events = test_support::make_pipe();
    if (!events) return fail(why, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end goes to the child as descriptor 3, without O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, events->write.get(), 3);
    std::string program = KESTRAVO_NEVER_ANSWERING_FS;
    std::string fd = "3";
    std::string answer = answer_ms ? std::to_string(*answer_ms) : std::string();
    std::string line = std::to_string(line_bytes);
    mount_point_ = folder;
    char* argv[] = {program.data(),
                    fd.data(),
                    mount_point_.data(),
                    answer_ms ? answer.data() : nullptr,
                    answer_ms && line_bytes > 0 ? line.data() : nullptr,
                    nullptr};
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    events->write.reset();
    events_ = std::move(events->read);
    if (rc != 0) {
      pid_ = -1;
      *why = std::string("cannot start the file system: ") + std::strerror(rc);
      return false;
    }
    // 'r' once it is mounted; the pipe ends without it when it cannot mount.
    if (next_event(10s) != 'r') {
      *why = "the FUSE file system did not mount (no /dev/fuse, or no right to mount)";
      return false;
    }
    return true;
  }

  // Waits for the file system to receive a read; true when it did.
  bool read_arrived() { return next_event(10s) == 'R'; }
  // How many reads arrived that read_arrived() has not taken.
  int reads_reported() {
    int reads = 0;
    for (char event; (event = next_event(0ms)) != 0;) reads += event == 'R' ? 1 : 0;
    return reads;
  }

 private:
  static bool fail(std::string* why, const char* what) {
    *why = std::string(what) + ": " + std::strerror(errno);
    return false;
  }
  // The next byte the file system reports, or 0 at the timeout or the end.
  char next_event(std::chrono::milliseconds timeout) {
    pollfd p{events_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
    char byte = 0;
    if (::read(events_.get(), &byte, 1) != 1) return 0;
    return byte;
  }

  pid_t pid_ = -1;
  UniqueFd events_;
  std::string mount_point_;
};

// The read never comes back. Within the deadline (KESTRAVO_CAPTION_TIMEOUT_MS)
// it is "disk not ready": ENTER waits for the read again and, at the
// deadline, shows the message again, ESC ends the program while its read is still stuck in the
// kernel, and a terminating signal ends it while it waits; each way the
// terminal is given back and the printer never opened.
TEST(CaptionFile, ReadThatNeverAnswersIsDiskNotReady) {
  struct Row {
    const char* name;
    const char* deadline_ms;
    int enters;      // ENTERs after the message, each showing it again
    int signal = 0;  // sent while the read is waited for, instead of any key
  } const kRows[] = {
      {"ESC at the message", "500", 0},
      {"ENTER retries, then ESC", "500", 2},
      {"SIGTERM while the read is waited for", "60000", 0, SIGTERM},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ProgramRun run(kBinary);
    NeverAnsweringMount mount;  // ends before the run removes its folder
    std::string why;
    if (!mount.mount(run.folder() + "/hung", &why)) GTEST_SKIP() << why;
    // Leak checking at the end stops every thread, which a thread stuck in
    // the kernel never answers; the rest of the sanitizers stay on.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string without_leak_checks =
        (inherited ? std::string(inherited) + ":" : std::string()) + "detect_leaks=0";
    ASSERT_NO_FATAL_FAILURE(
        answer_large_flag(run, "hung/caption.txt",
                          {.env = {{"KESTRAVO_CAPTION_TIMEOUT_MS", row.deadline_ms},
                                   {"ASAN_OPTIONS", without_leak_checks}}}));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(mount.read_arrived()) << "no read reached the file system\n" << d.dump();
    if (row.signal) {
      ASSERT_TRUE(d.kill(row.signal));
      const auto status = d.wait_exit();
      ASSERT_TRUE(status) << "the signal did not end the program\n" << d.dump();
      EXPECT_EQ(*status, killed_by(row.signal));
    } else {
      // Each message stands where the cursor is, on the row below the last.
      std::map<int, std::string> rows = {{20, kLargeFlagPrompt + "hung/caption.txt"}};
      for (int shown = 1; shown <= row.enters + 1; ++shown) {
        SCOPED_TRACE(shown);
        rows[20 + shown] = kMessageF;
        ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) {
          return p.screen_text() == large_flag_screen(rows);
        })) << d.dump();
        if (shown <= row.enters) {
          ASSERT_TRUE(d.press(Key::enter));
        }
      }
      ASSERT_TRUE(d.press(Key::escape));
      const auto status = d.wait_exit();
      ASSERT_TRUE(status) << "ESC did not end the program\n" << d.dump();
      EXPECT_EQ(*status, exited_with(0));
      // The cursor waited on the blank row below the last message, which the
      // program did not use: the terminal's cursor is left there.
      EXPECT_EQ(d.screen_text(), screen_left_behind(large_flag_screen(rows), rows.rbegin()->first));
    }
    expect_terminal_given_back(d);
    EXPECT_FALSE(run.printer_bytes()) << "the printer was opened";
  }
}

// A slow mount without a page cache, each read answered after more than the
// deadline: "disk not ready" once, and the ENTER waits for that same read
// and prints with its bytes. The file system is asked for the read once.
TEST(CaptionFile, ReadSlowerThanTheDeadlineIsUsedWhenItComes) {
  ProgramRun run(kBinary);
  NeverAnsweringMount mount;
  std::string why;
  if (!mount.mount(run.folder() + "/slow", &why, 1200)) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, "slow/caption.txt",
                                            {.env = {{"KESTRAVO_CAPTION_TIMEOUT_MS", "1000"}}}));
  PtyDriver& d = run.driver();
  const std::map<int, std::string> rows = {{20, kLargeFlagPrompt + "slow/caption.txt"},
                                           {21, kMessageF}};
  ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) {
    return p.screen_text() == large_flag_screen(rows);
  })) << d.dump();
  ASSERT_TRUE(d.press(Key::enter));
  const auto status = d.wait_exit();
  ASSERT_TRUE(status) << d.dump();
  EXPECT_EQ(*status, exited_with(0));
  EXPECT_EQ(d.screen_text(), large_flag_screen(rows));
  const auto bytes = run.printer_bytes();
  ASSERT_TRUE(bytes) << "nothing printed";
  const std::string tail = "\x1b\x40\r\n\r\n" + kCanonicalCaptions;
  ASSERT_EQ(bytes->size(), 14109 + 60u);
  EXPECT_EQ(bytes->substr(bytes->size() - tail.size()), tail);
  EXPECT_EQ(mount.reads_reported(), 1);
}

// The same mount with a file of four reads: each read is slower than the
// deadline, and each ENTER reads the file again from its first byte. The
// pieces already back are given again at once, so every ENTER gets one
// piece further; each piece is asked of the file system once.
TEST(CaptionFile, FileOfSeveralSlowReadsIsReadPieceByPiece) {
  ProgramRun run(kBinary);
  NeverAnsweringMount mount;
  std::string why;
  constexpr std::size_t kLine = 200000;
  // Each read 200 ms slower than the deadline.
  if (!mount.mount(run.folder() + "/slow", &why, 700, kLine)) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, "slow/caption.txt",
                                            {.env = {{"KESTRAVO_CAPTION_TIMEOUT_MS", "500"}}}));
  PtyDriver& d = run.driver();
  // The file is 200,061 bytes: four pieces of 64 KiB. Every read is slower
  // than the deadline, so each gives message F; the ENTER for it is typed as
  // the read reaches the file system (the recovery handler keeps keys typed
  // ahead). Were the pieces read again at each retry, the first would be
  // asked for again and again, and the program would not end.
  for (int piece = 0; piece < 4; ++piece) {
    ASSERT_TRUE(mount.read_arrived()) << "read " << piece + 1 << " never came\n" << d.dump();
    ASSERT_TRUE(d.press(Key::enter));
  }
  const auto status = d.wait_exit();
  ASSERT_TRUE(status) << d.dump();
  EXPECT_EQ(*status, exited_with(0));
  // One message F for each piece, each on a line of its own below the prompt.
  const std::string screen = d.screen_text();
  const std::string lines = kLargeFlagPrompt + "slow/caption.txt\n" + kMessageF + "\n" + kMessageF +
                            "\n" + kMessageF + "\n" + kMessageF + "\n";
  EXPECT_NE(screen.find(lines), std::string::npos) << screen;
  EXPECT_EQ(mount.reads_reported(), 0) << "a piece was asked for twice";
  const auto bytes = run.printer_bytes();
  ASSERT_TRUE(bytes) << "nothing printed";
  const std::string tail =
      "This is line one\r\nThis is line two\r\n\r\n\r\n\r\n\r\n" + std::string(kLine, 'x') + "\r\n";
  ASSERT_GE(bytes->size(), tail.size());
  EXPECT_EQ(bytes->substr(bytes->size() - tail.size()), tail);
}
#else
TEST(CaptionFile, FileOfSeveralSlowReadsIsReadPieceByPiece) {
  GTEST_SKIP() << "built without libfuse3 (install libfuse3-dev and fuse3, then build again)";
}
TEST(CaptionFile, ReadSlowerThanTheDeadlineIsUsedWhenItComes) {
  GTEST_SKIP() << "built without libfuse3 (install libfuse3-dev and fuse3, then build again)";
}
TEST(CaptionFile, ReadThatNeverAnswersIsDiskNotReady) {
  GTEST_SKIP() << "built without libfuse3 (install libfuse3-dev and fuse3, then build again)";
}
#endif

}  // namespace
}  // namespace kestravo::e2e
