// Faults from the outside world, through the built program in a
// pseudo-terminal: a printer file on a disk that fills up, a printer that
// stops taking bytes, no printer at all, a printer that refuses every byte,
// caption paths that cannot be read, and the ways a run can be cut short (a
// signal, a crash, exhausted memory). After each the printout must be whole
// and sent once, or nothing at all, and the terminal must be given back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"
#include "session_checks.h"

namespace kestravo::e2e {
namespace {

// The large flag screen after an empty answer at its prompt (row 20, the
// answer echoed from column 48), with further rows.
std::string after_empty_answer(std::map<int, std::string> rows = {}) {
  return large_flag_screen(std::move(rows));
}

// What a fault-free run sends to the printer for the large flag without
// captions: the stream every faulty run must end up with.
const std::string& fault_free_large_flag() {
  static const std::string bytes = file_printout();
  return bytes;
}

// --- A printer file on a disk that fills up -------------------------------

// A small tmpfs mounted over a folder in a mount namespace of this test
// process's own, so that nothing outside the test sees it and it goes away
// with the process even if the test dies. Needs root (CAP_SYS_ADMIN).
class SmallDisk {
 public:
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  // Mounts a disk of `kib` KiB over `folder`; false and why when it cannot.
  bool mount(const std::string& folder, int kib, std::string* why) {
    static const std::optional<std::string> namespace_problem = own_mount_namespace();
    if (namespace_problem) {
      *why = *namespace_problem;
      return false;
    }
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
    if (::mount("kestravo-test", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      *why = std::string("mount tmpfs: ") + std::strerror(errno);
      return false;
    }
    folder_ = folder;
    mounted_ = true;
    return true;
  }
  // Gives the disk `kib` KiB in all.
  bool resize(int kib) {
    const std::string options = "size=" + std::to_string(kib) + "k";
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  static std::optional<std::string> own_mount_namespace() {
    if (::geteuid() != 0) return "not running as root";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Mounts made here must not travel back to the shared namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      const int error = errno;
      return std::string("make / private: ") + std::strerror(error) +
             (error == EINVAL ? " (/ is not a mount point, as in a plain chroot)" : "");
    }
    return std::nullopt;
  }

  std::string folder_;
  bool mounted_ = false;
};

// The printer file is out.prn on a disk of first_kib KiB; each time the disk
// is full, message C must stand on the next row down from row 21, and the
// disk grows to the next size before ENTER.
void fill_the_disk(const std::vector<int>& sizes_kib) {
  const std::string& expected = fault_free_large_flag();
  ASSERT_GT(expected.size(), 14000u) << expected;
  ProgramRun run(kBinary);
  SmallDisk disk;  // unmounted before the run removes its folder
  std::string why;
  if (!disk.mount(run.folder(), sizes_kib.front(), &why)) {
    GTEST_SKIP() << "no small disk for the printer file: " << why;
  }
  ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, ""));
  PtyDriver& d = run.driver();
  std::map<int, std::string> rows;
  for (std::size_t i = 1; i < sizes_kib.size(); ++i) {
    SCOPED_TRACE("disk full, time " + std::to_string(i));
    rows[20 + static_cast<int>(i)] = kMessageC;
    ASSERT_TRUE(wait_for_screen(d, after_empty_answer(rows))) << d.dump();
    const auto so_far = run.printer_bytes();
    ASSERT_TRUE(so_far);
    EXPECT_EQ(so_far->size(), sizes_kib[i - 1] * 1024u) << "the disk was not filled to the brim";
    EXPECT_TRUE(expected.starts_with(*so_far));
    ASSERT_TRUE(disk.resize(sizes_kib[i])) << std::strerror(errno);
    ASSERT_TRUE(d.press(Key::enter));
  }
  ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
  EXPECT_EQ(d.screen_text(), after_empty_answer(rows));
  const auto printed = run.printer_bytes();
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->size(), expected.size());
  EXPECT_TRUE(*printed == expected) << "the printout differs from the fault-free one";
}

TEST(PrinterFaults, DiskFullPartWayThroughTheLargeFlagThenRoomAgain) {
  fill_the_disk({8, 64});
}

TEST(PrinterFaults, DiskFullTwiceInOneJob) {
  fill_the_disk({4, 8, 64});
}

// The small flag, through the same faults: its messages stand on row 10, the
// row after the echo of the offset.
void answer_small_flag(ProgramRun& run, const std::string& offset,
                       const ProgramRun::Start& how = {}) {
  std::string error;
  ASSERT_TRUE(run.start(how, &error)) << error;
  PtyDriver& d = run.driver();
  ASSERT_TRUE(reach_menu(d)) << d.dump();
  ASSERT_TRUE(d.write("S\r"));
  ASSERT_TRUE(wait_for_prompt(d, small_flag_screen(), 9, 51)) << d.dump();
  ASSERT_TRUE(d.write(offset + "\r"));
}

std::string small_flag_after(const std::string& offset, std::map<int, std::string> rows) {
  rows[9] = kSmallFlagPrompt + offset + " " + offset;
  return small_flag_screen(std::move(rows));
}

TEST(PrinterFaults, SmallFlagOnADiskThatFillsThenOnePrinterThatRefusesEveryByte) {
  // The fault-free stream at the largest offset: 5,125 bytes, more than a
  // 4 KiB disk holds.
  std::string expected;
  {
    ProgramRun run(kBinary);
    ASSERT_NO_FATAL_FAILURE(answer_small_flag(run, "390"));
    ASSERT_NO_FATAL_FAILURE(expect_exit_zero(run.driver()));
    expected = run.printer_bytes().value_or("");
    ASSERT_EQ(expected.size(), 5125u);
  }
  {
    SCOPED_TRACE("disk full, then room again");
    ProgramRun run(kBinary);
    SmallDisk disk;
    std::string why;
    if (disk.mount(run.folder(), 4, &why)) {
      ASSERT_NO_FATAL_FAILURE(answer_small_flag(run, "390"));
      PtyDriver& d = run.driver();
      ASSERT_TRUE(wait_for_screen(d, small_flag_after("390", {{10, kMessageC}}))) << d.dump();
      ASSERT_TRUE(disk.resize(64)) << std::strerror(errno);
      ASSERT_TRUE(d.press(Key::enter));
      ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
      const auto printed = run.printer_bytes();
      ASSERT_TRUE(printed);
      EXPECT_TRUE(*printed == expected) << "the printout differs from the fault-free one";
    } else {
      std::cout << "skipped the full disk: " << why << "\n";
    }
  }
  {
    SCOPED_TRACE("/dev/full");
    ProgramRun run(kBinary);
    ASSERT_NO_FATAL_FAILURE(
        answer_small_flag(run, "60", {.env = {{"KESTRAVO_PRINTER", "/dev/full"}}}));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(wait_for_screen(d, small_flag_after("60", {{10, kMessageA}}))) << d.dump();
    ASSERT_TRUE(d.press(Key::escape));
    ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
    EXPECT_EQ(d.screen_text(), small_flag_after("60", {{10, kMessageA}}));
  }
}

// --- A printer that stops taking bytes ------------------------------------

TEST(PrinterFaults, PrinterThatStopsTakingBytesIsNotReadyUntilItReadsAgain) {
  const std::string& expected = fault_free_large_flag();
  ProgramRun run(kBinary);
  // The printer: this test, reading the FIFO. Its pipe holds one page, so the
  // program's writes stop long before the flag is sent.
  const std::string fifo = run.folder() + "/lp";
  UniqueFd printer;
  ASSERT_NO_FATAL_FAILURE(open_one_page_fifo(fifo, &printer));
  ASSERT_NO_FATAL_FAILURE(answer_large_flag(
      run, "", {.env = {{"KESTRAVO_PRINTER", fifo}, {"KESTRAVO_PRINTER_TIMEOUT_MS", "300"}}}));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_screen(d, after_empty_answer({{21, kMessageA}}))) << d.dump();

  // The printer reads again, then ENTER finishes the job.
  std::string received;
  auto read_printer = [&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(printer.get(), buffer, sizeof buffer);
      if (n <= 0) return n == 0;  // 0: the program closed its end
      received.append(buffer, static_cast<std::size_t>(n));
    }
  };
  read_printer();
  ASSERT_TRUE(d.press(Key::enter));
  const auto deadline = Clock::now() + PtyDriver::kDefaultTimeout;
  bool closed = false;
  while (!closed && Clock::now() < deadline) {
    closed = read_printer() && !d.running();
    d.wait_exit(10ms);
  }
  printer.reset();
  ASSERT_TRUE(closed) << "the printer was never let go\n" << d.dump();
  ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
  EXPECT_EQ(d.screen_text(), after_empty_answer({{21, kMessageA}}));
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the printout differs from the fault-free one";
}

// The first reader goes away with bytes still in the pipe (message D). Then
// either the same FIFO gets a new reader, which reads those bytes first, or
// the FIFO is made anew (rm -f lp; mkfifo lp; a reader), perhaps after an
// ENTER while it was missing (message D again), and the program sends the
// bytes the first reader left unread ahead of the rest. Either way ENTER,
// and the two readers together got the printout, each byte once.
TEST(PrinterFaults, PrinterReaderThatGoesAwayIsReplacedAndGetsTheRest) {
  const std::string& expected = fault_free_large_flag();
  enum class Next { kSameFifo, kNewFifo, kMissingThenNewFifo };
  struct Case {
    const char* name;
    Next next;
  } const kCases[] = {{"the same FIFO", Next::kSameFifo},
                      {"the FIFO removed and made anew", Next::kNewFifo},
                      {"the FIFO removed, ENTER, then made anew", Next::kMissingThenNewFifo}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<int, std::string> messages{{21, kMessageD}};
    ProgramRun run(kBinary);
    const std::string fifo = run.folder() + "/lp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    auto open_reader = [&] {
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, 4096);
      return fd;
    };
    // Reads what is there; true once the program has closed its end.
    auto read_all = [](int fd, std::string& into) {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return n == 0;
        into.append(buffer, static_cast<std::size_t>(n));
      }
    };
    const int first = open_reader();
    ASSERT_GE(first, 0) << std::strerror(errno);
    // A long deadline: only the reader going away stops the writes.
    ASSERT_NO_FATAL_FAILURE(answer_large_flag(
        run, "", {.env = {{"KESTRAVO_PRINTER", fifo}, {"KESTRAVO_PRINTER_TIMEOUT_MS", "20000"}}}));
    PtyDriver& d = run.driver();
    // The first reader takes one pipeful, lets the program fill the pipe
    // again, and goes away with those bytes unread.
    std::string received;
    ASSERT_TRUE(d.wait_until([&](const PtyDriver&) {
      char buffer[4096];
      const ssize_t n = ::read(first, buffer, sizeof buffer - received.size());
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      return received.size() == sizeof buffer;
    })) << d.dump();
    int queued = 0;
    ASSERT_TRUE(d.wait_until([&](const PtyDriver&) {
      return ::ioctl(first, FIONREAD, &queued) == 0 && queued > 0;
    })) << d.dump();
    d.pump(100ms);  // room for the program to fill what it can
    ::close(first);
    ASSERT_TRUE(wait_for_screen(d, after_empty_answer({{21, kMessageD}}))) << d.dump();
    if (c.next != Next::kSameFifo) {
      ASSERT_EQ(::unlink(fifo.c_str()), 0);
    }
    if (c.next == Next::kMissingThenNewFifo) {
      ASSERT_TRUE(d.press(Key::enter));
      messages[22] = kMessageD;
      ASSERT_TRUE(wait_for_screen(d, after_empty_answer(messages))) << d.dump();
    }
    if (c.next != Next::kSameFifo) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    }

    // A new reader, then ENTER: the program sends everything that the first
    // reader did not take, the pipeful it left too.
    const int second = open_reader();
    ASSERT_GE(second, 0) << std::strerror(errno);
    ASSERT_TRUE(d.press(Key::enter));
    bool closed = false;
    ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) {
      return (closed = read_all(second, received) && !p.running());
    })) << d.dump();
    ::close(second);
    ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
    EXPECT_EQ(d.screen_text(), after_empty_answer(messages));
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the printout differs from the fault-free one";
  }
}

// --- No printer, and a printer that refuses every byte --------------------

TEST(PrinterFaults, PrinterPathThatNamesNoDeviceIsAnInvalidDriveEachTimeUntilEsc) {
  struct {
    const char* name;
    const char* path;  // in the run's folder
    // Makes what the path names; "" when it is left missing.
    std::string content;
    bool directory;
  } cases[] = {
      {"a missing node", "no-such-dir/lp0", "", false},
      // A forgotten file: prefix: the file is neither printed to nor cut.
      {"a regular file", "notes.txt", "an earlier run's notes\n", false},
      {"a directory", "spool", "", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ProgramRun run(kBinary);
    const std::string path = run.folder() + "/" + row.path;
    if (row.directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << std::strerror(errno);
    }
    if (!row.content.empty()) {
      ASSERT_EQ(run.write_file(row.path, row.content), path);
    }
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, "", {.env = {{"KESTRAVO_PRINTER", path}}}));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(wait_for_screen(d, after_empty_answer({{21, kMessageD}}))) << d.dump();
    // Message D names only ESC, yet ENTER retries: the open fails again.
    ASSERT_TRUE(d.press(Key::enter));
    ASSERT_TRUE(wait_for_screen(d, after_empty_answer({{21, kMessageD}, {22, kMessageD}})))
        << d.dump();
    ASSERT_TRUE(d.press(Key::escape));
    ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
    EXPECT_EQ(d.screen_text(), after_empty_answer({{21, kMessageD}, {22, kMessageD}}));
    struct stat after {};
    if (!existed) {
      EXPECT_NE(::stat(path.c_str(), &after), 0) << "the printer device was created";
    } else {
      ASSERT_EQ(::stat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      if (!row.content.empty()) {
        std::ifstream in(path, std::ios::binary);
        const std::string kept{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(kept, row.content);
      }
    }
  }
}

TEST(PrinterFaults, SlowPrinterThatKeepsTakingBytesIsNeverNotReady) {
  const std::string& expected = fault_free_large_flag();
  ProgramRun run(kBinary);
  // The printer: this test, reading 64 bytes every 10 ms from a pipe of one
  // page. The pipe has room again only when the whole page has been read,
  // 640 ms, more than twice the deadline; but bytes keep moving.
  const std::string fifo = run.folder() + "/lp";
  UniqueFd printer;
  ASSERT_NO_FATAL_FAILURE(open_one_page_fifo(fifo, &printer));
  ASSERT_NO_FATAL_FAILURE(answer_large_flag(
      run, "", {.env = {{"KESTRAVO_PRINTER", fifo}, {"KESTRAVO_PRINTER_TIMEOUT_MS", "300"}}}));
  PtyDriver& d = run.driver();
  std::string received;
  bool closed = false;
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (!closed && Clock::now() < give_up) {
    char buffer[64];
    const ssize_t n = ::read(printer.get(), buffer, sizeof buffer);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    // 0: no writer, before the program opens its end or after it closed it.
    closed = n == 0 && !received.empty();
    d.pump(10ms);
  }
  printer.reset();
  ASSERT_TRUE(closed) << "the printer was never let go\n" << d.dump();
  ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
  EXPECT_EQ(d.screen_text(), after_empty_answer()) << "a fault message while bytes kept moving";
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the printout differs from the fault-free one";
}

TEST(PrinterFaults, PrinterThatRefusesEveryByteIsNotReady) {
  ProgramRun run(kBinary);
  ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, "", {.env = {{"KESTRAVO_PRINTER", "/dev/full"}}}));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(wait_for_screen(d, after_empty_answer({{21, kMessageA}}))) << d.dump();
  ASSERT_TRUE(d.press(Key::enter));
  ASSERT_TRUE(wait_for_screen(d, after_empty_answer({{21, kMessageA}, {22, kMessageA}})))
      << d.dump();
  ASSERT_TRUE(d.press(Key::escape));
  ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
}

// --- Caption paths that cannot be read ------------------------------------

// After the answer the program waits in the recovery handler without a message
// (code 75 has none): nothing more on the screen, ENTER retries the open and
// waits again, ESC ends the program; nothing reaches the printer.
void expect_silent_wait_then_esc(ProgramRun& run, const std::string& answer) {
  PtyDriver& d = run.driver();
  const std::string screen = large_flag_screen({{20, kLargeFlagPrompt + answer}});
  ASSERT_TRUE(wait_for_screen(d, screen)) << d.dump();
  for (int retry = 0; retry < 2; ++retry) {
    // Waiting, not gone and not printing.
    EXPECT_FALSE(d.wait_exit(300ms)) << "ended without ENTER or ESC\n" << d.dump();
    EXPECT_EQ(d.screen_text(), screen) << d.dump();
    if (retry == 0) {
      ASSERT_TRUE(d.press(Key::enter));
    }
  }
  ASSERT_TRUE(d.press(Key::escape));
  ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
  EXPECT_EQ(d.screen_text(), screen);
  EXPECT_FALSE(run.printer_bytes()) << "the printer was opened";
}

TEST(CaptionPaths, ThingsThatAreNotReadableFilesWaitWithoutAMessage) {
  struct Case {
    const char* name;
    std::string answer;
    bool (*make)(const std::string& folder);
  } const kCases[] = {
      {"a directory", "folder",
       [](const std::string& f) { return ::mkdir((f + "/folder").c_str(), 0755) == 0; }},
      {"a FIFO with no writer", "fifo",
       [](const std::string& f) { return ::mkfifo((f + "/fifo").c_str(), 0644) == 0; }},
      {"an endless device", "/dev/zero", [](const std::string&) { return true; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(kBinary);
    ASSERT_TRUE(c.make(run.folder())) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, c.answer));
    ASSERT_NO_FATAL_FAILURE(expect_silent_wait_then_esc(run, c.answer));
  }
}

TEST(CaptionPaths, FileWithoutReadPermissionWaitsWithoutAMessage) {
  ProgramRun run(kBinary);
  const std::string file = run.write_file("secret.txt", "0,\"a\",,,,,,\r\n");
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  if (::geteuid() != 0) {
    ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, "secret.txt"));
    ASSERT_NO_FATAL_FAILURE(expect_silent_wait_then_esc(run, "secret.txt"));
    return;
  }
  // Root reads every file: run the program as the user nobody, who may enter
  // the folder but not read the file.
  const char* kSetpriv = "/usr/bin/setpriv";
  if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "running as root and no " << kSetpriv;
  ASSERT_EQ(::chmod(run.folder().c_str(), 0755), 0);
  PtyDriver d;
  SpawnOptions options;
  options.argv = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", kBinary};
  options.env = {{"KESTRAVO_PRINTER", "file:" + run.printer_path()}};
  options.working_dir = run.folder();
  options.capture_stderr = true;
  std::string error;
  ASSERT_TRUE(d.spawn(options, &error)) << error;
  ASSERT_TRUE(reach_menu(d)) << d.dump();
  ASSERT_TRUE(d.write("L\r"));
  ASSERT_TRUE(wait_for_prompt(d, large_flag_screen(), 20, 48)) << d.dump();
  ASSERT_TRUE(d.write("secret.txt\r"));
  const std::string screen = large_flag_screen({{20, kLargeFlagPrompt + "secret.txt"}});
  ASSERT_TRUE(wait_for_screen(d, screen)) << d.dump();
  EXPECT_FALSE(d.wait_exit(300ms)) << "ended without ENTER or ESC\n" << d.dump();
  ASSERT_TRUE(d.press(Key::escape));
  ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
  EXPECT_EQ(d.screen_text(), screen);
  EXPECT_FALSE(run.printer_bytes()) << "the printer was opened";
}

TEST(CaptionPaths, PathsOfTheFull255Characters) {
  // A missing file: the not-found message is longer than a row, so it starts
  // at column 1 and wraps; the second line follows below it.
  {
    ProgramRun run(kBinary);
    const std::string path(255, 'p');
    ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, path));
    PtyDriver& d = run.driver();
    ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
    const std::string message = "CANNOT FIND FILE \"" + path + "\"";  // 274 characters
    EXPECT_EQ(d.screen_text(),
              screen_of({{10, message.substr(0, 80)},
                         {11, message.substr(80, 80)},
                         {12, message.substr(160, 80)},
                         {13, message.substr(240)},
                         {14, std::string(19, ' ') + "PLEASE CHECK THE FILENAME AND TRY AGAIN."}}));
    EXPECT_FALSE(run.printer_bytes()) << "the printer was opened";
  }
  // An existing file behind a path of 255 characters is read and printed.
  {
    ProgramRun run(kBinary);
    const std::string name = "/caption.txt";
    const std::string directory(255 - name.size(), 'd');
    ASSERT_EQ(::mkdir((run.folder() + "/" + directory).c_str(), 0755), 0);
    ASSERT_FALSE(run.write_file(directory + name, "0,\"long way\",,,,,,\r\n").empty());
    ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, directory + name));
    ASSERT_NO_FATAL_FAILURE(expect_exit_zero(run.driver()));
    const auto printed = run.printer_bytes();
    ASSERT_TRUE(printed);
    EXPECT_TRUE(printed->ends_with("\x1b@\r\n\r\nlong way\r\n")) << printed->size();
  }
}

// --- The terminal after a signal, a crash or the fatal report -------------

TEST(TerminalGivenBack, AfterEachSignalThatEndsTheProgramWhileALineIsTyped) {
  turn_off_core_files();
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    ProgramRun run(kBinary);
    ASSERT_NO_FATAL_FAILURE(start_at_menu(run));
    PtyDriver& d = run.driver();
    // Half a line typed, in insert mode (the other cursor shape).
    ASSERT_TRUE(d.write("L"));
    ASSERT_TRUE(d.press(Key::insert));
    ASSERT_TRUE(d.write("x"));
    ASSERT_TRUE(wait_for_prompt(d, menu_screen({{17, kMenuPrompt + "Lx"}}), 17, 69)) << d.dump();
    const std::size_t before = d.output_log().size();
    ASSERT_TRUE(d.kill(sig));
    ASSERT_NO_FATAL_FAILURE(expect_ended_by_signal(d, sig, before));
    EXPECT_FALSE(run.printer_bytes()) << "the printer was opened";
  }
}

#ifdef KESTRAVO_CRASHABLE_BINARY
TEST(TerminalGivenBack, AfterACrash) {
  turn_off_core_files();
  struct Case {
    const char* crash;
    int sig;
  } const kCases[] = {{"segv", SIGSEGV}, {"abort", SIGABRT}, {"fpe", SIGFPE}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.crash);
    ProgramRun run(KESTRAVO_CRASHABLE_BINARY);
    std::string error;
    ASSERT_TRUE(run.start({.env = {{"KESTRAVO_TEST_CRASH", c.crash}}}, &error)) << error;
    PtyDriver& d = run.driver();
    // At the title: raw mode and the cursor hidden. The key is the crash.
    ASSERT_TRUE(wait_for_title(d)) << d.dump();
    ASSERT_FALSE(d.cursor_visible());
    const std::size_t before = d.output_log().size();
    ASSERT_TRUE(d.write(" "));
    ASSERT_NO_FATAL_FAILURE(expect_ended_by_signal(d, c.sig, before));
  }
}

TEST(TerminalGivenBack, AfterTheFatalReportOfExhaustedMemory) {
  ProgramRun run(KESTRAVO_CRASHABLE_BINARY);
  ASSERT_FALSE(run.write_file("caption.txt", "0,\"a\",,,,,,\r\n").empty());
  // The caption file's read buffer is the first allocation this large.
  ASSERT_NO_FATAL_FAILURE(
      answer_large_flag(run, "caption.txt", {.env = {{"KESTRAVO_TEST_FAIL_ALLOC", "65536"}}}));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(d.wait_until([](const PtyDriver& p) {
    return p.screen_text().find("Hit any key to return to system") != std::string::npos;
  })) << d.dump();
  EXPECT_NE(d.screen_text().find("Out of memory"), std::string::npos) << d.dump();
  const std::size_t before = d.output_log().size();
  const auto status = d.press_until_exit(" ");
  ASSERT_TRUE(status) << d.dump();
  EXPECT_EQ(*status, exited_with(0));
  expect_terminal_given_back(d, before);
  EXPECT_FALSE(run.printer_bytes()) << "the printer was opened";
}
#endif

}  // namespace
}  // namespace kestravo::e2e
