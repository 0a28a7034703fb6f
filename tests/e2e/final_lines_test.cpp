// The built program's one line on standard error after the screen is left:
// what was sent where, or why the printer (or the caption file) could not
// be used, in the GNU form "kestravo: WHAT: WHY"; and its command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"
#include "session_checks.h"
#include "support/loopback_print_server.h"
#include "support/temp_folder.h"

namespace kestravo::e2e {
namespace {

using test_support::LoopbackPrintServer;

const char* const kSetpriv = "/usr/bin/setpriv";

// `text` with every {F} replaced by the run's folder and {N} by the number
// of bytes the printer got.
std::string fill_in(std::string text, const std::string& folder, std::size_t printed) {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"{F}", folder}, {"{N}", std::to_string(printed)}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
      at += value.size();
    }
  }
  return text;
}

// One row per kind of printer value, and the caption file that cannot be
// opened: how the run ends, and the line it leaves on standard error.
TEST(FinalLines, EachKindOfPrinterSaysWhatWasSentOrWhy) {
  LoopbackPrintServer server;
  ASSERT_TRUE(server.listening());
  const std::string socket_value = "socket://127.0.0.1:" + std::to_string(server.port());
  const std::string kForms =
      ": not a kind of printer this program knows; it takes a device path (/dev/usb/lp0, "
      "/dev/lp0), file:PATH, socket://HOST[:PORT], cups:QUEUE or ipp://HOST[:PORT]/PATH "
      "(kestravo --list-printers "
      "shows the printers found)\n";
  enum class Ends { kPrinted, kMessageA, kMessageB, kMessageD, kSilentWait };
  struct Case {
    const char* name;
    std::string printer;  // {F} is the run's folder; empty: the run's file printer
    std::string answer;   // to the large flag's prompt
    // Makes what the row needs in the run's folder.
    std::function<bool(ProgramRun&)> make;
    Ends ends;
    std::string line;
    bool as_nobody = false;    // run as the user nobody (root may open anything)
    bool fifo_reader = false;  // this test reads the FIFO {F}/lp
  } const kCases[] = {
      // Printed.
      {"a file printer",
       "",
       "",
       {},
       Ends::kPrinted,
       "kestravo: file:{F}/out.prn: sent the large flag ({N} bytes)\n"},
      {"a file printer, two caption lines", "", "captions.txt",
       [](ProgramRun& r) {
         return !r.write_file("captions.txt", "0,\"one\",\"two\",,,,,\r\n").empty();
       },
       Ends::kPrinted,
       "kestravo: file:{F}/out.prn: sent the large flag with 2 caption lines ({N} bytes)\n"},
      {"a print server",
       socket_value,
       "",
       {},
       Ends::kPrinted,
       "kestravo: " + socket_value + ": sent the large flag ({N} bytes)\n"},
      {"a FIFO with a reader", "{F}/lp", "",
       [](ProgramRun& r) { return ::mkfifo((r.folder() + "/lp").c_str(), 0600) == 0; },
       Ends::kPrinted, "kestravo: {F}/lp: sent the large flag ({N} bytes)\n", false, true},
      // Not printed: the printer cannot be opened.
      {"a missing device path",
       "{F}/usb/lp0",
       "",
       {},
       Ends::kMessageD,
       "kestravo: {F}/usb/lp0: No such file or directory\n"},
      {"a FIFO without a reader", "{F}/lp", "",
       [](ProgramRun& r) { return ::mkfifo((r.folder() + "/lp").c_str(), 0600) == 0; },
       Ends::kMessageD, "kestravo: {F}/lp: no program reads this FIFO\n"},
      {"a FIFO the user may not write", "{F}/lp", "",
       [](ProgramRun& r) {
         return ::chmod(r.folder().c_str(), 0755) == 0 &&
                ::mkfifo((r.folder() + "/lp").c_str(), 0600) == 0;
       },
       Ends::kMessageD, "kestravo: {F}/lp: Permission denied\n", true},
      {"a regular file", "{F}/notes.txt", "",
       [](ProgramRun& r) { return !r.write_file("notes.txt", "notes\n").empty(); }, Ends::kMessageD,
       "kestravo: {F}/notes.txt: a regular file, not a printer (a file is printed to as "
       "file:PATH)\n"},
      {"a file in a missing folder",
       "file:/nonexistent/x.prn",
       "",
       {},
       Ends::kMessageD,
       "kestravo: file:/nonexistent/x.prn: No such file or directory\n"},
      {"a USB URI",
       "usb://EPSON/LX-800",
       "",
       {},
       Ends::kMessageD,
       "kestravo: usb://EPSON/LX-800" + kForms},
      {"a parallel URI",
       "parallel:/dev/lp0",
       "",
       {},
       Ends::kMessageD,
       "kestravo: parallel:/dev/lp0" + kForms},
      {"an IPP URI without its path",
       "ipp://localhost",
       "",
       {},
       Ends::kMessageD,
       "kestravo: ipp: 'ipp://localhost' is not ipp://HOST[:PORT]/PATH or "
       "ipps://HOST[:PORT]/PATH\n"},
      // Left with ESC part-way: what the printer took, which may be nothing.
      {"a device that takes no byte",
       "/dev/full",
       "",
       {},
       Ends::kMessageA,
       "kestravo: /dev/full: the job was left before its end; the printer took 0 bytes\n"},
      // The caption file cannot be opened: nothing is printed.
      {"a caption path that is a directory", "", "folder",
       [](ProgramRun& r) { return ::mkdir((r.folder() + "/folder").c_str(), 0755) == 0; },
       Ends::kSilentWait, "kestravo: folder: Is a directory\n"},
      {"a caption file the user may not read", "", "secret.txt",
       [](ProgramRun& r) {
         return ::chmod(r.folder().c_str(), 0777) == 0 &&
                !r.write_file("secret.txt", "0,\"a\"\r\n").empty() &&
                ::chmod((r.folder() + "/secret.txt").c_str(), 0) == 0;
       },
       Ends::kSilentWait, "kestravo: secret.txt: Permission denied\n", true},
      // The caption file opens, and its read fails with a disk fault.
      {"a caption read that fails with EIO",
       "",
       "/proc/self/mem",
       {},
       Ends::kMessageB,
       "kestravo: /proc/self/mem: Input/output error\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && ::geteuid() == 0 && ::access(kSetpriv, X_OK) != 0) {
      ADD_FAILURE() << "running as root and no " << kSetpriv;
      continue;
    }
    ProgramRun run(kBinary);
    if (c.make) {
      ASSERT_TRUE(c.make(run)) << std::strerror(errno);
    }
    ProgramRun::Start how;
    how.capture_stderr = true;
    if (!c.printer.empty()) how.env = {{"KESTRAVO_PRINTER", fill_in(c.printer, run.folder(), 0)}};
    if (c.as_nobody && ::geteuid() == 0) {
      how.wrapper = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    // The FIFO printer's reader, when it has one: this test.
    UniqueFd reader;
    if (c.fifo_reader) {
      reader.reset(::open((run.folder() + "/lp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader) << std::strerror(errno);
    }
    ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, c.answer, how));
    PtyDriver& d = run.driver();
    const std::string asked = large_flag_screen({{20, kLargeFlagPrompt + c.answer}});
    if (c.ends == Ends::kMessageA || c.ends == Ends::kMessageB || c.ends == Ends::kMessageD) {
      const std::string& message = c.ends == Ends::kMessageA   ? kMessageA
                                   : c.ends == Ends::kMessageB ? kMessageB
                                                               : kMessageD;
      ASSERT_TRUE(
          wait_for_screen(d, large_flag_screen({{20, kLargeFlagPrompt + c.answer}, {21, message}})))
          << d.dump();
      ASSERT_TRUE(d.press(Key::escape));
    } else if (c.ends == Ends::kSilentWait) {
      ASSERT_TRUE(wait_for_screen(d, asked)) << d.dump();
      EXPECT_FALSE(d.wait_exit(200ms)) << d.dump();
      ASSERT_TRUE(d.press(Key::escape));
    }
    std::string from_fifo;
    if (reader) {
      ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) {
          from_fifo.append(buffer, static_cast<std::size_t>(n));
        }
        return !p.running();
      })) << d.dump();
    }
    ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
    std::size_t printed = run.printer_bytes().value_or("").size();
    if (reader) printed = from_fifo.size();
    if (c.printer == socket_value) {
      // The program ends once the server's side acknowledged every byte; the
      // server reads them a moment later.
      EXPECT_TRUE(server.wait_for_end());
      printed = server.received().size();
    }
    if (c.ends == Ends::kPrinted) {
      EXPECT_GT(printed, 14000u);
    }
    EXPECT_EQ(d.stderr_text(), fill_in(c.line, run.folder(), printed));
  }
}

// The line after the screen goes on the row below the program's last row
// of text: the blank row that a screen's last line end leaves the cursor on
// is not counted, so the screen moves up only where the terminal has no row
// left for the shell's prompt (by one row on 80x24, by none on 80x25; the
// suite runs on both).
TEST(FinalLines, TheLineAfterTheScreenScrollsItOnlyWhereNoRowIsLeft) {
  const int rows = default_rows();
  {
    ProgramRun run(kBinary);
    ProgramRun::Start how;
    how.capture_stderr = false;
    how.env = {{"KESTRAVO_PRINTER", "file:out.prn"}};  // a line that fits its row
    ASSERT_NO_FATAL_FAILURE(start_at_menu(run, how));
    PtyDriver& d = run.driver();
    // Refused offsets until the prompt stands on row 24, then 60.
    std::string keys = "S\r";
    for (int i = 0; i < 10; ++i) keys += "x\r";
    ASSERT_TRUE(d.write(keys + "60"));
    ASSERT_TRUE(d.wait_until([](const PtyDriver& p) {
      return p.row_text(24) == kSmallFlagPrompt + "60" && p.cursor_col() == 53;
    })) << d.dump();
    // What the terminal shows then, row by row.
    std::vector<std::string> shown;
    for (int row = 1; row <= rows; ++row) shown.push_back(d.row_text(row));
    ASSERT_TRUE(d.write("\r"));
    ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
    // The echo scrolls rows 1 to 24 once and leaves row 24 blank; the line
    // follows right below the echo, and the cursor below the line.
    std::vector<std::string> expected(shown.begin() + 1, shown.begin() + 24);
    expected.back() += " 60";
    expected.push_back("kestravo: file:out.prn: sent the small flag (1495 bytes)");
    expected.push_back("");
    if (rows == 24) expected.erase(expected.begin());
    std::string screen;
    for (const std::string& row : expected) screen += row + "\n";
    screen.pop_back();
    EXPECT_EQ(d.screen_text(), screen) << d.dump();
    EXPECT_EQ(d.cursor_row(), rows);
  }
}

TEST(CommandLine, HelpVersionAndWrongArguments) {
  const std::string kTryHelp = "Try 'kestravo --help' for more information.\n";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string out_starts;  // what standard output starts with
    std::string err;
  } const kCases[] = {
      {"--help", {"--help"}, 0, "Usage: kestravo [OPTION]\n", ""},
      {"--help wins over what follows", {"--help", "--bogus"}, 0, "Usage: kestravo [OPTION]\n", ""},
      {"--version", {"--version"}, 0, "kestravo 1.0.0\n", ""},
      {"an unknown option",
       {"--bogus"},
       2,
       "",
       "kestravo: unrecognized option '--bogus'\n" + kTryHelp},
      {"an unknown short option", {"-x"}, 2, "", "kestravo: invalid option -- 'x'\n" + kTryHelp},
      {"an option given a value",
       {"--help=1"},
       2,
       "",
       "kestravo: option '--help' doesn't allow an argument\n" + kTryHelp},
      {"an operand", {"flag.prn"}, 2, "", "kestravo: extra operand 'flag.prn'\n" + kTryHelp},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CommandResult result = run_without_terminal(kBinary, c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out.substr(0, c.out_starts.size()), c.out_starts);
    if (c.out_starts.empty()) {
      EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(result.err, c.err);
  }
}

// --list-printers when no print server answers: it says so on the queues'
// line, still shows the printer in use, and exits 0. (The machine's own
// USB printers and parallel ports may come before.)
TEST(CommandLine, ListOfPrintersWithoutAPrintServer) {
  const CommandResult result =
      run_without_terminal(kBinary, {"--list-printers"},
                           {{"CUPS_SERVER", "127.0.0.1:1"}, {"KESTRAVO_PRINTER", "file:flag.prn"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  std::string collapsed;
  for (const char c : result.out) {
    if (c != ' ' || collapsed.empty() || collapsed.back() != ' ') collapsed += c;
  }
  EXPECT_TRUE(
      collapsed.ends_with("cups no print queues: 127.0.0.1:1: no print server answers\n"
                          "now KESTRAVO_PRINTER=file:flag.prn set in the environment: a file\n"))
      << result.out;
}

// A parallel port's probe file that is a directory, a FIFO or /dev/zero
// (bound over it, in a mount namespace of the program's own, with a /dev
// that holds only /dev/lp0 and /dev/null): the program neither aborts, nor
// hangs, nor reads without end. --list-printers shows the port with no id
// and says there is no printer; the program shows its title and the large
// flag's screens, and the printer then gives message D. Needs root.
TEST(CommandLine, HostileParallelProbeFileIsNotReadAsAnId) {
  if (::geteuid() != 0) GTEST_SKIP() << "not running as root: no mount namespace";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare";
  struct stat proc_dev {};
  if (::stat("/proc/sys/dev", &proc_dev) != 0) GTEST_SKIP() << "no /proc/sys/dev";
  const std::string probe = "/proc/sys/dev/parport/parport0/autoprobe";
  struct Case {
    const char* name;
    std::string make;  // shell words that make the probe file
  } const kCases[] = {
      {"a directory", "mkdir " + probe},
      {"a FIFO", "mkfifo " + probe},
      {"/dev/zero", "touch " + probe + " && mount --bind /dev/zero " + probe},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> wrapper = {
        "/usr/bin/unshare",
        "-m",
        "/bin/sh",
        "-c",
        "set -e; mount -t tmpfs none /proc/sys/dev; mkdir -p /proc/sys/dev/parport/parport0; " +
            c.make +
            "; mount -t tmpfs none /dev; mknod /dev/lp0 c 6 0; mknod /dev/null c 1 3; exec \"$@\"",
        "sh"};
    std::vector<std::string> list = wrapper;
    list.insert(list.end(), {kBinary, "--list-printers"});
    const CommandResult result =
        run_without_terminal(list.front(), {list.begin() + 1, list.end()},
                             {{"CUPS_SERVER", "127.0.0.1:1"}, {"KESTRAVO_PRINTER", ""}});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string collapsed;
    for (const char ch : result.out) {
      if (ch != ' ' || collapsed.empty() || collapsed.back() != ' ') collapsed += ch;
    }
    EXPECT_EQ(collapsed,
              "parallel KESTRAVO_PRINTER=/dev/lp0 no printer id found on the port\n"
              "cups no print queues: 127.0.0.1:1: no print server answers\n"
              "now no printer: KESTRAVO_PRINTER is unset and there is no USB printer and no "
              "parallel port with a printer on it; name one with KESTRAVO_PRINTER=VALUE, a value "
              "above, a device path, file:PATH, socket://HOST[:PORT], cups:QUEUE or "
              "ipp://HOST[:PORT]/PATH\n");

    ProgramRun run(kBinary);
    ProgramRun::Start how;
    how.env = {{"KESTRAVO_PRINTER", ""}};
    how.wrapper = wrapper;
    ASSERT_TRUE(start_large_flag(run, how, ""));
    PtyDriver& d = run.driver();
    ASSERT_TRUE(wait_for_screen(d, flag_screen("", {kMessageD}), 20s)) << d.dump();
    ASSERT_TRUE(d.press(Key::escape));
    EXPECT_EQ(d.wait_exit(), exited_with(0)) << d.dump();
  }
}

}  // namespace
}  // namespace kestravo::e2e
