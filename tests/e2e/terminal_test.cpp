// The terminal backend through the built program: the frames it sends hold
// the screen model exactly at every wait; every signal whose default action
// ends the process gives the terminal back and still ends it by that signal,
// also while the terminal takes no output; a file size limit is a full disk,
// not the end of the program; CR LF is one ENTER.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"
#include "session_checks.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

#include "terminfo_capabilities.h"

namespace kestravo::e2e {
namespace {

using test_support::ended_within;

// Whether the process has ended, without reaping it (the driver does that).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// --- The frames against the model ---------------------------------------------

// One record of the test build's frame hook (hooks/frame_hook.cpp).
struct Frame {
  std::size_t bytes_sent = 0;
  int cursor_row = 0;
  int cursor_column = 0;
  bool cursor_visible = false;
  bool half_block = false;
  std::vector<std::string> rows;  // 25, trailing blanks removed
};

// The hook's FIFO, read by the test. The test holds a write end of its own,
// so that the FIFO never reads as ended: the program's end is seen on the
// process instead.
class FrameLog {
 public:
  explicit FrameLog(const std::string& path) {
    ::mkfifo(path.c_str(), 0600);
    read_fd_.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    write_fd_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  bool ok() const { return read_fd_ && write_fd_; }

  // The next record, waiting at most `timeout` for it.
  std::optional<Frame> next(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (std::optional<Frame> frame = parse()) return frame;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{read_fd_.get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[8192];
      const ssize_t n = ::read(read_fd_.get(), chunk, sizeof chunk);
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::optional<Frame> parse() {
    std::size_t end = 0;
    for (int line = 0; line < 1 + 25; ++line) {
      end = buffer_.find('\n', end);
      if (end == std::string::npos) return std::nullopt;
      ++end;
    }
    std::istringstream lines(buffer_.substr(0, end));
    buffer_.erase(0, end);
    Frame frame;
    std::string header;
    std::getline(lines, header);
    std::istringstream fields(header);
    std::string word;
    fields >> word >> frame.bytes_sent >> frame.cursor_row >> frame.cursor_column >>
        frame.cursor_visible >> frame.half_block;
    for (std::string row; std::getline(lines, row);) frame.rows.push_back(row);
    return frame;
  }

  UniqueFd read_fd_;
  UniqueFd write_fd_;
  std::string buffer_;
};

// A session with a key at the title, answers at the prompts typed key by key
// (an edit, a refused value ten times so that rows 1 to 24 scroll, an
// answer that reaches column 80 and wraps, insert mode), the small flag printed, and the end. At
// every frame the emulated terminal, fed exactly the bytes sent up to that frame, must show the
// model cell for cell, with the cursor where the model has it.
#ifdef KESTRAVO_CRASHABLE_BINARY
void frames_hold_the_model(int rows, int cols) {
  ProgramRun run(KESTRAVO_CRASHABLE_BINARY);
  const std::string fifo = run.folder() + "/frames";
  FrameLog log(fifo);
  ASSERT_TRUE(log.ok()) << std::strerror(errno);
  std::string error;
  ASSERT_TRUE(
      run.start({.rows = rows, .cols = cols, .env = {{"KESTRAVO_TEST_FRAME_LOG", fifo}}}, &error))
      << error;
  PtyDriver& d = run.driver();

  // The keys, one at each wait for a key.
  std::vector<std::string> keys = {" ", "S"};
  keys.push_back("\r");
  for (int i = 0; i < 10; ++i) {
    keys.push_back("x");
    keys.push_back("\r");
  }
  // An answer up to column 80 and over it onto the next row: Overflow.
  keys.push_back(std::string(29, '9'));
  keys.push_back("9");
  keys.push_back("9");
  keys.push_back("\r");
  for (const std::string key :
       {"7", "\x7f", "6", "\x1b[D", "\x1b[2~", "1", "\x7f", "\x1b[F", "0"}) {
    keys.push_back(key);
  }
  keys.push_back("\r");
  std::size_t typed = 0;
  int frames = 0;
  int scrolled_frames = 0;
  for (;;) {
    std::optional<Frame> frame = log.next(std::chrono::milliseconds(200));
    if (!frame) {
      if (has_ended(d.pid())) break;
      ASSERT_LT(typed, keys.size()) << "no frame for 200 ms and no key left to type\n" << d.dump();
      continue;
    }
    ++frames;
    SCOPED_TRACE("frame " + std::to_string(frames));
    ASSERT_TRUE(d.pump_to(frame->bytes_sent)) << d.dump();
    ASSERT_EQ(frame->rows.size(), 25u);
    // On 24 rows the model's rows 1 to 24; no screen of this session uses row 25.
    for (int row = 1; row <= std::min(rows, 25); ++row) {
      EXPECT_EQ(d.row_text(row), frame->rows[row - 1]) << "row " << row << "\n" << d.dump();
    }
    if (rows < 25) {
      EXPECT_EQ(frame->rows[24], "") << "the model used row 25";
    }
    // Outside the program's 80x25 (80x24), nothing.
    for (int row = 1; row <= rows; ++row) {
      const std::string outside = row <= 25 ? d.text_at(row, 81, cols - 80) : d.row_text(row);
      EXPECT_EQ(outside.find_first_not_of(' '), std::string::npos) << "row " << row;
    }
    EXPECT_EQ(d.cursor_row(), frame->cursor_row) << d.dump();
    EXPECT_EQ(d.cursor_col(), frame->cursor_column) << d.dump();
    EXPECT_EQ(d.cursor_visible(), frame->cursor_visible) << d.dump();
    if (frame->cursor_visible) {
      EXPECT_EQ(d.cursor_shape(),
                frame->half_block ? EmulatedCursorShape::block : EmulatedCursorShape::underline);
    }
    // The small flag's prompt on row 24 with its first row gone: scrolled.
    if (frame->rows[23].starts_with(kSmallFlagPrompt) && frame->rows[0] != kSmallFlagRows[0]) {
      ++scrolled_frames;
    }
    if (::testing::Test::HasFailure()) return;
    // A frame at the title or at a prompt is a wait for a key.
    const bool at_title = frame->rows[18] == kAnyKeyRow;
    if ((at_title || frame->cursor_visible) && typed < keys.size()) {
      ASSERT_TRUE(d.write(keys[typed++]));
    }
  }
  EXPECT_EQ(typed, keys.size());
  EXPECT_GE(frames, static_cast<int>(keys.size()));
  EXPECT_GT(scrolled_frames, 0) << "rows 1 to 24 never scrolled";
  // The frames scrolled them in the scroll region rather than drawing them again.
  EXPECT_NE(d.output_log().find("\x1b[1;24r"), std::string::npos);
  const auto status = d.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, exited_with(0));
  const auto printed = run.printer_bytes();
  ASSERT_TRUE(printed);
  EXPECT_GT(printed->size(), 1000u);
}

// On a terminal of exactly 80x25 (blanks by erasing), one of 80x24 (the
// model's rows 1 to 24, scrolled in the same region), one taller than 25 rows
// (the clear erases up to row 25, column 80) and one wider than 80 columns
// (no erases: blanks are written).
TEST(Frames, TheEmulatedScreenIsTheModelAtEveryWait) {
  const struct {
    int rows;
    int cols;
  } kSizes[] = {{25, 80}, {24, 80}, {30, 80}, {30, 100}};
  for (const auto& size : kSizes) {
    SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows));
    frames_hold_the_model(size.rows, size.cols);
  }
}
#endif

// --- Only the terminal's own capabilities -------------------------------------

// The bytes around `at`, escaped, for a failure message.
std::string escaped_around(const std::string& bytes, std::size_t at) {
  std::string text;
  for (std::size_t i = at > 20 ? at - 20 : 0; i < std::min(bytes.size(), at + 20); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (i == at) text += "[here]";
    if (c < 32 || c == 127) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      text += code;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

#ifdef KESTRAVO_CRASHABLE_BINARY
// One wait of a session: the frame it shows, and the keys typed then.
struct Wait {
  std::function<bool(const Frame&)> shows;
  std::string keys;
};

bool row_holds(const Frame& frame, std::string_view text) {
  return std::any_of(frame.rows.begin(), frame.rows.end(),
                     [&](const std::string& row) { return row.find(text) != std::string::npos; });
}

Wait at_text(const std::string& text, std::string keys) {
  return {[text](const Frame& f) { return row_holds(f, text); }, std::move(keys)};
}

Wait at_prompt(const std::string& prompt, std::string keys) {
  return {[prompt](const Frame& f) {
            return f.cursor_visible && f.cursor_row >= 1 &&
                   f.rows[f.cursor_row - 1].starts_with(prompt);
          },
          std::move(keys)};
}

// A session on the terminal type `term`, driven by the frames of the test
// build: at each wait its keys, then the end (a last key where the session
// ends at a key wait after a pause). Where the emulator knows the terminal's
// commands, its screen must be the model at every frame. Returns every byte
// the program sent.
std::string run_session(const std::string& term, const std::vector<Wait>& waits, bool emulated,
                        bool last_key, const std::string& printer = "",
                        const std::vector<std::pair<std::string, std::string>>& files = {}) {
  ProgramRun run(KESTRAVO_CRASHABLE_BINARY);
  for (const auto& [name, content] : files) run.write_file(name, content);
  const std::string fifo = run.folder() + "/frames";
  FrameLog log(fifo);
  EXPECT_TRUE(log.ok()) << std::strerror(errno);
  std::vector<std::pair<std::string, std::string>> env = {{"KESTRAVO_TEST_FRAME_LOG", fifo}};
  if (!printer.empty()) env.emplace_back("KESTRAVO_PRINTER", printer);
  std::string error;
  if (!run.start({.env = env, .term = term}, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  PtyDriver& d = run.driver();
  std::size_t next = 0;
  for (;;) {
    std::optional<Frame> frame = log.next(std::chrono::milliseconds(200));
    if (!frame) {
      if (has_ended(d.pid()) || next == waits.size()) break;
      continue;
    }
    if (!d.pump_to(frame->bytes_sent)) {
      ADD_FAILURE() << "the frame's bytes did not come\n" << d.dump();
      return d.output_log();
    }
    if (emulated) {
      for (int row = 1; row <= std::min(d.rows(), 25); ++row) {
        EXPECT_EQ(d.row_text(row), frame->rows[row - 1]) << "row " << row << "\n" << d.dump();
      }
      if (::testing::Test::HasFailure()) return d.output_log();
    }
    if (next < waits.size() && waits[next].shows(*frame)) d.write(waits[next++].keys);
  }
  EXPECT_EQ(next, waits.size()) << "the session stopped at wait " << next << "\n" << d.dump();
  const auto status = last_key ? d.press_until_exit(" ") : d.wait_exit();
  EXPECT_TRUE(status) << d.dump();
  return d.output_log();
}

// Over every screen (the title, the menu and its reminder, the small flag's
// with its refusals, scrolling and insert mode, the large flag's with a
// missing file, a damaged one and a printer fault's message, and Break), on
// each terminal type: every escape sequence the program sends is one of the
// terminal's own capabilities, and so is every control byte but CR, LF and
// the bell. The emulator, an ANSI terminal, must also show the model at
// every frame, except for vt52, whose commands are not ANSI ones.
// Each terminal type is a case of its own (they run side by side).
class Terminfo : public ::testing::TestWithParam<const char*> {};

TEST_P(Terminfo, EverySequenceSentIsOneOfTheTerminalsCapabilities) {
  const std::vector<Wait> small_flag = {
      at_text(kAnyKeyRow, " "),
      at_prompt(kMenuPrompt, "x\r"),
      at_text("Press any key to continue...", " "),
      at_prompt(kMenuPrompt, "S\r"),
      at_prompt(kSmallFlagPrompt, "400\r"),
      at_text("NUMBER MUST BE LESS THAN 390", " "),
      at_prompt(kSmallFlagPrompt, "x\rx\rx\rx\rx\rx\rx\rx\rx\rx\r123456\r"),
      at_text("Overflow",
              "7\x7f"
              "6\x1b[D\x1b[2~1\x7f\x1b[F0\r"),
  };
  const std::vector<Wait> missing_file = {at_text(kAnyKeyRow, " "), at_prompt(kMenuPrompt, "L\r"),
                                          at_prompt(kLargeFlagPrompt, "nofile\r")};
  const std::vector<Wait> damaged_file = {at_text(kAnyKeyRow, " "), at_prompt(kMenuPrompt, "L\r"),
                                          at_prompt(kLargeFlagPrompt, "short.txt\r")};
  const std::vector<Wait> printer_fault = {at_text(kAnyKeyRow, " "), at_prompt(kMenuPrompt, "L\r"),
                                           at_prompt(kLargeFlagPrompt, "\r"),
                                           at_text(kMessageA, "\x1b")};
  const std::vector<Wait> interrupted = {at_text(kAnyKeyRow, " "),
                                         at_prompt(kMenuPrompt, "ab\x03")};
  {
    const std::string term = GetParam();
    const TerminfoCapabilities capabilities(term);
    ASSERT_TRUE(capabilities.loaded()) << "no terminfo entry for " << term;
    const bool emulated = term != "vt52";
    const std::string sent =
        run_session(term, small_flag, emulated, false) +
        run_session(term, missing_file, emulated, false) +
        run_session(term, damaged_file, emulated, false, "",
                    {{"short.txt", "0,\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"\r\n"}}) +
        run_session(term, printer_fault, emulated, false, "/dev/full") +
        run_session(term, interrupted, emulated, true);
    if (::testing::Test::HasFailure()) return;
    std::size_t sequences = 0;
    for (std::size_t at = 0; at < sent.size();) {
      const auto c = static_cast<unsigned char>(sent[at]);
      const bool control = c < 32 || c == 127;
      if (!control || c == '\r' || c == '\n' || c == '\a' ||
          (c == '\b' && capabilities.backspace_left())) {
        ++at;
        continue;
      }
      const std::size_t n = capabilities.match(sent, at);
      if (n == 0) {
        ADD_FAILURE() << "not a capability of " << term << ": " << escaped_around(sent, at);
        break;
      }
      ++sequences;
      at += n;
    }
    // Not a vacuous pass: the sessions drew their screens.
    EXPECT_GT(sequences, 50u);
  }
}

INSTANTIATE_TEST_SUITE_P(Terminals, Terminfo,
                         ::testing::Values("xterm-256color", "linux", "screen", "vt100", "vt220",
                                           "ansi", "vt52"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != '\0'; ++c) {
                             if (*c != '-') name += *c;
                           }
                           return name;
                         });
#endif

// --- Signals --------------------------------------------------------------------

// Every signal whose default action ends the process, by the signal(7) table:
// SIGPIPE and SIGXFSZ are ignored by the program, and the real-time signals
// glibc keeps for itself (below SIGRTMIN) cannot reach it from outside.
std::vector<int> terminating_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                              SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                              SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

TEST(TerminalGivenBack, AfterEverySignalWhoseDefaultActionEndsTheProcess) {
  turn_off_core_files();
  for (int sig : terminating_signals()) {
    SCOPED_TRACE(std::to_string(sig) + " " + strsignal(sig));
    ProgramRun run(kBinary);
    std::string error;
    ASSERT_TRUE(run.start(&error)) << error;
    PtyDriver& d = run.driver();
    // At the title: raw mode, the cursor hidden, autowrap off.
    ASSERT_TRUE(wait_for_title(d)) << d.dump();
    ASSERT_FALSE(d.cursor_visible());
    const std::size_t before = d.output_log().size();
    ASSERT_TRUE(d.kill(sig));
    ASSERT_NO_FATAL_FAILURE(expect_ended_by_signal(d, sig, before));
  }
}

// The system call a process is blocked in, from /proc (-1 when running or
// unknown).
long blocked_in(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return number;
}

TEST(TerminalGivenBack, AfterASignalWhileTheTerminalTakesNoOutput) {
  turn_off_core_files();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    ProgramRun run(kBinary);
    ASSERT_NO_FATAL_FAILURE(start_at_menu(run));
    PtyDriver& d = run.driver();
    // From here the terminal is not read: each resize repaints the screen,
    // until the terminal's buffers are full and a repaint blocks in write.
    bool blocked = false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!blocked && Clock::now() < deadline) {
      ::kill(d.pid(), SIGWINCH);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      blocked = blocked_in(d.pid()) == SYS_write;
      if (blocked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        blocked = blocked_in(d.pid()) == SYS_write;
      }
    }
    ASSERT_TRUE(blocked) << "the program's output never blocked";
    // The last bytes of room in the terminal's output buffer taken too, so
    // that it takes not one byte more.
    {
      const UniqueFd slave(
          ::open(d.slave_name().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(slave) << std::strerror(errno);
      while (::write(slave.get(), "x", 1) == 1) {
      }
    }
    ::kill(d.pid(), sig);
    EXPECT_TRUE(ended_within(d.pid(), std::chrono::seconds(3)))
        << "the signal did not end the program while its output was blocked";
    const auto status = d.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, killed_by(sig));
    // The modes are given back even though no byte could be.
    expect_terminal_given_back(d, 0, GivenBack::kModesOnly);
  }
}

// --- The terminal given back to a shell -----------------------------------------

// Keys typed while the program was busy printing are the program's: the
// shell that reads the terminal after it never gets them. The printer, a
// FIFO of one page that this test reads only after the keys were typed,
// keeps the program writing while they arrive.
TEST(TerminalGivenBack, KeysTypedAheadDuringAJobNeverReachTheShell) {
  ProgramRun run(kBinary);
  const std::string fifo = run.folder() + "/lp";
  UniqueFd printer;
  ASSERT_NO_FATAL_FAILURE(open_one_page_fifo(fifo, &printer));
  const std::string script =
      "\"$0\"; echo 'shell reads'; IFS= read -r line; printf 'shell read [%s]\\n' \"$line\"";
  ASSERT_NO_FATAL_FAILURE(answer_large_flag(
      run, "",
      {.env = {{"KESTRAVO_PRINTER", fifo}, {"KESTRAVO_PRINTER_TIMEOUT_MS", "60000"}},
       .wrapper = {"/bin/sh", "-c", script}}));
  PtyDriver& d = run.driver();
  // The printer's pipe is full: the job waits for it.
  pollfd full{printer.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&full, 1, 8000), 1);
  ASSERT_TRUE(d.write("echo LEAKED\r"));
  std::string received;
  ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(printer.get(), buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return p.screen_text().find("shell reads") != std::string::npos;
  })) << d.dump();
  EXPECT_GT(received.size(), 4096u);
  ASSERT_TRUE(d.write("typed later\r"));
  ASSERT_TRUE(d.wait_until([](const PtyDriver& p) {
    return p.screen_text().find("shell read [") != std::string::npos;
  })) << d.dump();
  EXPECT_NE(d.screen_text().find("shell read [typed later]"), std::string::npos) << d.dump();
  EXPECT_EQ(d.screen_text().find("LEAKED"), std::string::npos) << d.dump();
}

// The children of a process, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
}

// A process's state letter (R, S, T...) and how many times it has been
// switched off the processor, from /proc: a count that moved and the state T
// say that it ran and stopped again.
struct TaskState {
  char state = '?';
  long switches = -1;
};
TaskState task_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  TaskState task;
  long total = 0;
  for (std::string key; in >> key;) {
    if (key == "State:") {
      in >> task.state;
    } else if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
      long n = 0;
      in >> n;
      total += n;
      task.switches = total;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return task;
}

// Stopped (SIGTSTP) and then resumed in the background by an interactive
// shell's `bg`: the shell's terminal stays as the shell wants it, the
// program waits stopped until `fg`, and then it is back in raw mode with its
// screen.
TEST(TerminalGivenBack, StoppedThenResumedInTheBackgroundLeavesTheShellsTerminalAlone) {
  // A job-control shell that leaves the terminal's modes to its jobs (the
  // POSIX shell; bash would mend them itself on each stop).
  ProgramRun run(kBinary);
  const std::string command = std::string(kBinary) + " 2>/dev/null\r";
  ASSERT_TRUE(run.start(
      {.capture_stderr = false, .env = {{"PS1", "$ "}, {"ENV", ""}}, .argv = {"/bin/sh", "-i"}},
      nullptr));
  PtyDriver& d = run.driver();
  auto prompts = [](const PtyDriver& p) {
    std::size_t count = 0;
    for (int row = 1; row <= p.rows(); ++row) count += p.row_text(row).starts_with("$") ? 1 : 0;
    return count;
  };
  ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) { return prompts(p) == 1; })) << d.dump();
  ASSERT_TRUE(d.write(command));
  ASSERT_TRUE(wait_for_title(d)) << d.dump();
  const std::vector<pid_t> jobs = children_of(d.pid());
  ASSERT_EQ(jobs.size(), 1u);
  // The shell's prompt is the last line: what is typed before it would be
  // echoed before it.
  const auto at_prompt = [](const PtyDriver& p) {
    int last = p.rows();
    while (last > 1 && p.row_text(last).empty()) --last;
    return p.row_text(last) == "$";
  };
  ASSERT_EQ(::kill(jobs[0], SIGTSTP), 0);
  ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) {
    return p.screen_text().find("Stopped") != std::string::npos && at_prompt(p);
  })) << d.dump();
  const TaskState stopped = task_state(jobs[0]);
  ASSERT_TRUE(d.write("bg\r"));
  // Resumed, it ran and stopped again: waiting for the foreground; and the
  // shell prompts again after bg.
  ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) {
    const TaskState now = task_state(jobs[0]);
    return now.state == 'T' && now.switches != stopped.switches && at_prompt(p);
  })) << d.dump();
  ASSERT_TRUE(d.write("stty -a; echo stty-done\r"));
  ASSERT_TRUE(d.wait_until([](const PtyDriver& p) {
    const std::string text = p.screen_text();
    return text.find("\nstty-done") != std::string::npos;
  })) << d.dump();
  const std::string text = d.screen_text();
  // The command was echoed as typed, and stty saw the shell's cooked modes.
  EXPECT_NE(text.find("$ stty -a; echo stty-done"), std::string::npos) << d.dump();
  std::istringstream words(text);
  const std::set<std::string> modes{std::istream_iterator<std::string>(words),
                                    std::istream_iterator<std::string>()};
  for (const std::string mode : {"icanon", "echo", "isig"}) {
    EXPECT_TRUE(modes.contains(mode) && !modes.contains("-" + mode)) << mode << "\n" << d.dump();
  }
  // The program waits stopped in the background, and `fg` brings it back:
  // raw mode and its title screen again.
  ASSERT_TRUE(d.write("fg\r"));
  ASSERT_TRUE(wait_for_title(d)) << d.dump();
  ASSERT_TRUE(d.wait_until([](const PtyDriver& p) {
    const auto modes = p.slave_modes();
    return modes && !modes->icanon && !modes->echo;
  })) << d.dump();
  ASSERT_TRUE(d.write(" "));
  ASSERT_TRUE(d.wait_for_text(17, 1, kMenuPrompt)) << d.dump();
  ASSERT_TRUE(d.write("\r"));
  ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) {
    return prompts(p) >= 1 && children_of(p.pid()).empty();
  })) << d.dump();
  ASSERT_TRUE(d.write("exit\r"));
  const auto status = d.wait_exit();
  ASSERT_TRUE(status) << d.dump();
}

// Ctrl+Z under a job-control shell, at the title's key wait and at the menu
// prompt with an answer begun: the terminal goes back to the shell and the
// program stops; `fg` draws the screen again and the wait goes on, the
// typed answer as it was (neither Ctrl+Z nor the `fg` typed to the shell
// reaches it).
TEST(TerminalGivenBack, CtrlZStopsAtAKeyWaitAndFgDrawsTheScreenAgain) {
  ProgramRun run(kBinary);
  const std::string command = std::string(kBinary) + " 2>/dev/null\r";
  ASSERT_TRUE(run.start(
      {.capture_stderr = false, .env = {{"PS1", "$ "}, {"ENV", ""}}, .argv = {"/bin/sh", "-i"}},
      nullptr));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(d.wait_for_text(1, 1, "$")) << d.dump();
  ASSERT_TRUE(d.write(command));
  ASSERT_TRUE(wait_for_title(d)) << d.dump();
  const std::vector<pid_t> jobs = children_of(d.pid());
  ASSERT_EQ(jobs.size(), 1u);
  const auto stop_and_resume = [&](const std::function<bool(const PtyDriver&)>& shown) {
    ASSERT_TRUE(d.write("\x1a"));
    ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) {
      return task_state(jobs[0]).state == 'T' &&
             p.screen_text().find("Stopped") != std::string::npos;
    })) << d.dump();
    const auto modes = d.slave_modes();
    ASSERT_TRUE(modes);
    EXPECT_TRUE(modes->icanon && modes->echo && modes->isig) << modes->describe();
    ASSERT_TRUE(d.write("fg\r"));
    ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) {
      const auto now = p.slave_modes();
      return shown(p) && now && !now->icanon && !now->echo;
    })) << d.dump();
  };
  ASSERT_NO_FATAL_FAILURE(
      stop_and_resume([](const PtyDriver& p) { return p.row_text(19) == kAnyKeyRow; }));
  ASSERT_TRUE(d.write(" "));
  ASSERT_TRUE(wait_for_prompt(d, menu_screen(), 17, 67)) << d.dump();
  ASSERT_TRUE(d.write("l"));
  ASSERT_TRUE(wait_for_prompt(d, menu_screen({{17, kMenuPrompt + "l"}}), 17, 68)) << d.dump();
  ASSERT_NO_FATAL_FAILURE(stop_and_resume([](const PtyDriver& p) {
    return p.screen_text() == menu_screen({{17, kMenuPrompt + "l"}}) && p.cursor_row() == 17 &&
           p.cursor_col() == 68 && p.cursor_visible();
  }));
  // The answer is the l typed before the stop: the large flag.
  ASSERT_TRUE(d.write("\r"));
  ASSERT_TRUE(d.wait_for_text(20, 1, kLargeFlagPrompt)) << d.dump();
  ASSERT_TRUE(d.write("\r"));
  ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) { return children_of(p.pid()).empty(); }))
      << d.dump();
  ASSERT_TRUE(d.write("exit\r"));
  ASSERT_TRUE(d.wait_exit()) << d.dump();
}

// --- A file size limit ----------------------------------------------------------

// A shell's `ulimit -f` in front of the program, with every signal at its
// default as a shell leaves it: the limit signal must not end the program; the
// write that passes the limit is a full disk (message C), and ESC leaves.
TEST(FileSizeLimit, IsADiskFullMessageNotTheEndOfTheProgram) {
  ProgramRun folder(kBinary);  // its folder only
  PtyDriver d;
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "ulimit -f 4 && exec \"$0\"", kBinary};
  options.working_dir = folder.folder();
  options.env = {{"KESTRAVO_PRINTER", "file:" + folder.printer_path()}};
  std::string error;
  ASSERT_TRUE(d.spawn(options, &error)) << error;
  ASSERT_TRUE(reach_menu(d)) << d.dump();
  ASSERT_TRUE(d.write("L\r"));
  ASSERT_TRUE(wait_for_prompt(d, large_flag_screen(), 20, 48)) << d.dump();
  ASSERT_TRUE(d.write("\r"));
  ASSERT_TRUE(d.wait_until([](const PtyDriver& p) {
    return p.screen_text() == large_flag_screen({{21, kMessageC}});
  })) << d.dump();
  ASSERT_TRUE(d.press(Key::escape));
  const auto status = d.wait_exit();
  ASSERT_TRUE(status) << d.dump();
  EXPECT_EQ(*status, exited_with(0));
  const auto printed = folder.printer_bytes();
  ASSERT_TRUE(printed);
  EXPECT_LE(printed->size(), 4096u);
}

// --- Keys -----------------------------------------------------------------------

// A pasted line end CR LF, or a Return key that sends it: one ENTER. The
// large flag then waits at its own prompt instead of taking the LF as an
// empty answer and printing.
TEST(Keys, CrLfInOneReadIsOneEnter) {
  ProgramRun run(kBinary);
  ASSERT_NO_FATAL_FAILURE(start_at_menu(run));
  PtyDriver& d = run.driver();
  ASSERT_TRUE(d.write("L\r\n"));
  ASSERT_TRUE(wait_for_prompt(d, large_flag_screen(), 20, 48)) << d.dump();
  // Still waiting a while later, and nothing printed.
  EXPECT_FALSE(d.wait_until([](const PtyDriver& p) { return !p.running(); },
                            std::chrono::milliseconds(300)));
  EXPECT_EQ(d.screen_text(), large_flag_screen()) << d.dump();
  EXPECT_FALSE(run.printer_bytes()) << "the flag was printed";
  ASSERT_TRUE(d.write("\r"));
  const auto status = d.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, exited_with(0));
  EXPECT_TRUE(run.printer_bytes());
}

// --- The terminal's character set -----------------------------------------------

// A Latin-1 terminal (its locale made here with localedef): e acute typed as
// the one byte 0xE9 is taken as a character, not refused with a bell, and is
// shown as that same byte, never in UTF-8.
// A typed caption path goes to the file system in the bytes typed, in the
// locale's character set; the line after the screen shows a name as the
// locale can show it and escapes only what it cannot.
TEST(CharacterSet, TypedPathsGoInTheBytesTypedAndLinesShowWhatTheLocaleCan) {
  test_support::TempFolder locales("kestravo-locales");
  const std::string make =
      "localedef -i en_US -f ISO-8859-1 '" + locales.path() + "/en_US.ISO-8859-1' >/dev/null 2>&1";
  const bool latin1 = std::system(make.c_str()) == 0;
  struct Case {
    const char* name;
    bool in_latin1;  // else C.UTF-8
    std::string typed;
    std::vector<std::pair<std::string, std::string>>
        files;            // name, caption file text ("" a folder)
    std::string printer;  // {F}: the run's folder; empty: the run's file printer
    std::string tail;     // what the printer's bytes end with, when it printed
    std::string line;     // the line after the screen, when it did not
  } const kCases[] = {
      {"Latin-1: the Latin-1 name is opened, not the UTF-8 one",
       true,
       "caf\xE9.txt",
       {{"caf\xE9.txt", "0,\"latin\",,,,,,\r\n"}, {"caf\xC3\xA9.txt", "0,\"utf\",,,,,,\r\n"}},
       "",
       "\r\nlatin\r\n",
       ""},
      {"Latin-1: the name in the line, in Latin-1",
       true,
       "caf\xE9",
       {{"caf\xE9", ""}},
       "",
       "",
       "kestravo: caf\xE9: Is a directory\n"},
      {"UTF-8: the name in the line, in UTF-8",
       false,
       "caf\xC3\xA9",
       {{"caf\xC3\xA9", ""}},
       "",
       "",
       "kestravo: caf\xC3\xA9: Is a directory\n"},
      {"UTF-8: a byte that is no UTF-8 escaped",
       false,
       "",
       {},
       "{F}/lp\xE9",
       "",
       "kestravo: {F}/lp\\xe9: No such file or directory\n"},
  };
  bool skipped = false;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.in_latin1 && !latin1) {
      skipped = true;
      continue;
    }
    ProgramRun run(kBinary);
    for (const auto& [name, text] : c.files) {
      if (text.empty()) {
        ASSERT_EQ(::mkdir((run.folder() + "/" + name).c_str(), 0700), 0);
      } else {
        ASSERT_FALSE(run.write_file(name, text).empty());
      }
    }
    std::string printer = c.printer;
    if (const std::size_t at = printer.find("{F}"); at != std::string::npos) {
      printer.replace(at, 3, run.folder());
    }
    std::vector<std::pair<std::string, std::string>> env = {
        {"LOCPATH", locales.path()}, {"LC_ALL", c.in_latin1 ? "en_US.ISO-8859-1" : "C.UTF-8"}};
    if (!printer.empty()) env.emplace_back("KESTRAVO_PRINTER", printer);
    std::string error;
    ASSERT_TRUE(run.start({.capture_stderr = true, .env = env}, &error)) << error;
    PtyDriver& d = run.driver();
    ASSERT_TRUE(reach_menu(d)) << d.dump();
    ASSERT_TRUE(d.write("L\r"));
    ASSERT_TRUE(wait_for_prompt(d, large_flag_screen(), 20, 48)) << d.dump();
    ASSERT_TRUE(d.write(c.typed + "\r"));
    if (!c.tail.empty()) {
      ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
      const auto bytes = run.printer_bytes();
      ASSERT_TRUE(bytes) << "nothing printed\n" << d.dump();
      EXPECT_TRUE(bytes->ends_with(c.tail)) << bytes->substr(bytes->size() - 20);
      continue;
    }
    // A message or a silent wait: ESC leaves.
    ASSERT_FALSE(d.wait_exit(300ms)) << d.dump();
    ASSERT_TRUE(d.press(Key::escape));
    ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
    std::string line = c.line;
    if (const std::size_t at = line.find("{F}"); at != std::string::npos) {
      line.replace(at, 3, run.folder());
    }
    EXPECT_EQ(d.stderr_text(), line);
  }
  if (skipped) GTEST_SKIP() << "localedef could not make a Latin-1 locale (the locales package)";
}

TEST(CharacterSet, Latin1TerminalTypesAndSeesItsOwnBytes) {
  ProgramRun run(kBinary);
  const std::string locales = run.folder() + "/locales";
  const std::string make =
      "localedef -i en_US -f ISO-8859-1 '" + locales + "/en_US.ISO-8859-1' >/dev/null 2>&1";
  if (::mkdir(locales.c_str(), 0700) != 0 || std::system(make.c_str()) != 0) {
    GTEST_SKIP() << "localedef could not make a Latin-1 locale (the locales package)";
  }
  std::string error;
  ASSERT_TRUE(run.start({.env = {{"LOCPATH", locales}, {"LC_ALL", "en_US.ISO-8859-1"}}}, &error))
      << error;
  PtyDriver& d = run.driver();
  ASSERT_TRUE(reach_menu(d)) << d.dump();
  ASSERT_TRUE(d.write("L\r"));
  ASSERT_TRUE(wait_for_prompt(d, large_flag_screen(), 20, 48)) << d.dump();
  const std::size_t before = d.output_log().size();
  ASSERT_TRUE(d.write("caf\xE9"));
  // (The emulator reads UTF-8 and cannot show the byte: the bytes are
  // compared.)
  ASSERT_TRUE(d.wait_until([&](const PtyDriver& p) {
    return p.output_log().find('\xE9', before) != std::string::npos;
  })) << d.dump();
  const std::string echoed = d.output_log().substr(before);
  EXPECT_EQ(echoed, "caf\xE9") << "the echo";
  EXPECT_EQ(d.bells(), 0);
  // Taken as one character: four Backspaces empty the answer, and ENTER
  // prints the flag alone.
  // (Were it two, "c" would be left, a caption file that is not there.)
  ASSERT_TRUE(d.write("\x7f\x7f\x7f\x7f\r"));
  ASSERT_NO_FATAL_FAILURE(expect_exit_zero(d));
  EXPECT_TRUE(run.printer_bytes());
  EXPECT_EQ(d.output_log().find('\xC3'), std::string::npos) << "UTF-8 sent to a Latin-1 terminal";
}

}  // namespace
}  // namespace kestravo::e2e
