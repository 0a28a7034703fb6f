// Drives a program in a pseudo-terminal the way a user at a terminal would:
// spawns it on a fresh pty of a given size, types bytes at it, and feeds
// everything it writes to a terminal emulator (libvterm) so that tests can
// read the resulting screen cell by cell, the cursor, the bell and the
// terminal modes, as well as the raw bytes it sent.
//
// Nothing here sleeps: every wait is a poll(2) on the pty (and the stderr
// pipe) with a deadline, so a test either sees what it waits for or fails
// with the screen printed (dump()).
//
// Errors: spawn() reports failure as false plus a message; every other call
// reports through its result (false, nullopt). Nothing throws.
//
// The terminal modes of the program's terminal can be read back while it runs
// and after it ended: the driver keeps its own descriptor of the pty's slave
// side open for the pty's whole life, so the modes the program left there stay
// as it left them and reading the master side never meets the end of the
// slave side. (Reopening the slave by name after the exit also showed the
// leftover modes on the Linux kernel this was written on, but it relies on
// what the kernel does at the last close of the slave, which the held
// descriptor avoids.)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <string_view>
#include <utility>
#include <vector>
#include "base/clock.h"
#include "base/unique_fd.h"

namespace kestravo::e2e {

using namespace std::chrono_literals;

// The rows of the terminal the tests run the program in unless they say
// otherwise: 25, or KESTRAVO_E2E_ROWS where it is set (the suite runs a
// second time on 80x24, the size most terminals open at).
int default_rows();

// How to start the program.
struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the path to execute
  // Environment variables set (or replaced) on top of the test's own
  // environment. LINES and COLUMNS are always removed, so that the program
  // learns the size from the pty alone.
  std::vector<std::pair<std::string, std::string>> env;
  int rows = default_rows();
  int cols = 80;
  std::string term = "xterm-256color";
  // true: the program's standard error goes to a pipe that the driver reads
  // (stderr_text()); false: to the terminal like its other output.
  bool capture_stderr = false;
  std::string working_dir;  // empty: the test's own
};

// How the program ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); code is valid
  int code = 0;
  int signal = 0;  // terminating signal when !exited
  bool operator==(const ExitStatus&) const = default;
  std::string describe() const;  // "exit 0", "signal 15 (Terminated)"
};
ExitStatus exited_with(int code);
ExitStatus killed_by(int signal);

// The local modes of the program's terminal that it must give back.
struct SlaveModes {
  bool icanon = false;
  bool echo = false;
  bool isig = false;
  std::string describe() const;  // "ICANON on, ECHO on, ISIG on"
};

// Keys that send an escape sequence (or a control byte) on a terminal.
enum class Key {
  enter,
  tab,
  backspace,
  escape,
  up,
  down,
  left,
  right,
  insert,
  del,
  home,
  end,
  page_up,
  page_down,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
};

// Cursor shapes as the emulator reports them (DECSCUSR): block, underline,
// bar. Not the screen model's CursorShape (console/screen.h), which says what
// the program asks for.
enum class EmulatedCursorShape { block = 1, underline = 2, bar = 3 };

class PtyDriver {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = 8s;

  PtyDriver();
  // Kills a program that is still running (SIGKILL) and reaps it.
  ~PtyDriver();
  PtyDriver(const PtyDriver&) = delete;
  PtyDriver& operator=(const PtyDriver&) = delete;

  // Starts the program on a new pty of options.rows x options.cols, with the
  // emulator set to the same size. One program per driver.
  bool spawn(const SpawnOptions& options, std::string* error);

  // Types bytes at the program (writes them to the pty's master side); keeps
  // reading output while the pty's input buffer is full. False if the pty is
  // gone.
  bool write(std::string_view bytes);

  // Types a key with the bytes the emulated terminal sends for it, in the
  // cursor-key and keypad modes that the program has set (Backspace is 127,
  // ENTER 13, ESC a lone 27).
  bool press(Key key);

  // Reads what the program wrote, waiting at most `timeout` for the first
  // bytes, then takes whatever else is already there without waiting. True
  // when anything arrived.
  bool pump(std::chrono::milliseconds timeout = 0ms);

  // Reads what the program wrote until output_log() holds `total` bytes, and
  // never more, so that the emulated screen is the one those bytes leave. At
  // most `timeout` in all; false when the bytes did not come in time.
  bool pump_to(std::size_t total, std::chrono::milliseconds timeout = kDefaultTimeout);

  // Pumps output until the predicate holds (true) or the timeout passes
  // (false; print dump() in the failure message).
  bool wait_until(const std::function<bool(const PtyDriver&)>& predicate,
                  std::chrono::milliseconds timeout = kDefaultTimeout);
  // wait_until the text stands at (row, col).
  bool wait_for_text(int row, int col, std::string_view text,
                     std::chrono::milliseconds timeout = kDefaultTimeout);

  // --- The emulated screen. Rows and columns count from 1. ---
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // The character in one cell as UTF-8; a blank for an empty cell.
  std::string cell(int row, int col) const;
  // A whole row, every cell (cols() characters for a plain-ASCII row).
  std::string row_cells(int row) const;
  // A row without its trailing blanks.
  std::string row_text(int row) const;
  // `length` cells from (row, col).
  std::string text_at(int row, int col, int length) const;
  bool row_is_blank(int row) const { return row_text(row).empty(); }
  // Every row trimmed, joined with '\n' (rows() lines).
  std::string screen_text() const;
  // For failure messages: numbered rows, cursor, its state, bells, modes.
  std::string dump() const;

  int cursor_row() const;
  int cursor_col() const;
  bool cursor_visible() const { return cursor_visible_; }
  EmulatedCursorShape cursor_shape() const { return cursor_shape_; }
  int bells() const { return bells_; }
  // Whether the program ever switched to the alternate screen, by the
  // emulator's mode or by any of the three private modes that select it
  // appearing in the output.
  bool alt_screen_used() const;

  // Every byte the program wrote to the terminal, in order.
  const std::string& output_log() const { return log_; }
  // What it wrote to standard error when spawned with capture_stderr.
  const std::string& stderr_text() const { return stderr_text_; }

  // --- The process. ---
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  // The program's peak resident set in KiB, once it has ended (0 before).
  long peak_rss_kb() const { return peak_rss_kb_; }
  // Waits for the program to end, pumping its output meanwhile (and draining
  // what is left after it ended). nullopt when it is still running at the
  // timeout.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Sends a signal to the program. False if it is not running.
  bool kill(int sig);
  // Types `key` and waits for the program to end; each time the program
  // empties its keyboard buffer meanwhile (the pty says so), types it again:
  // for a final key wait that follows a pause in which the program empties
  // its keyboard buffer, so that the moment the wait begins cannot be seen
  // on the screen. nullopt when it is still running at the timeout.
  std::optional<ExitStatus> press_until_exit(std::string_view key,
                                             std::chrono::milliseconds timeout = kDefaultTimeout);
  // How often the program has emptied its keyboard buffer so far.
  std::size_t input_flushes() const { return input_flushes_; }

  // The slave side's name (/dev/pts/N) and its local modes right now, also
  // after the program ended. nullopt if they cannot be read.
  const std::string& slave_name() const { return slave_name_; }
  std::optional<SlaveModes> slave_modes() const;

 private:
  // waitpid without waiting, keeping the ended program's peak resident set.
  pid_t reap(int* status);
  // Reaps the program if it has ended, keeping its status.
  void note_end();
  // Pumps until the program has ended or `done` holds (true), or the
  // deadline passes (false): woken by its output and its end, not by a timer.
  bool pump_until_end_or(const std::function<bool()>& done, Clock::time_point deadline);
  struct Emulator;
  void feed(const char* bytes, std::size_t length);
  void flush_replies();
  void close_fds();

  std::unique_ptr<Emulator> emu_;
  int rows_ = 25;
  int cols_ = 80;
  UniqueFd master_fd_;
  UniqueFd slave_fd_;
  UniqueFd stderr_fd_;
  UniqueFd ended_fd_;  // the program's pidfd
  pid_t pid_ = -1;
  std::size_t input_flushes_ = 0;
  std::optional<ExitStatus> status_;
  long peak_rss_kb_ = 0;
  std::string slave_name_;
  std::string log_;
  std::string stderr_text_;
  std::string replies_;  // the emulator's answers to queries, not yet written back

  bool cursor_visible_ = true;
  EmulatedCursorShape cursor_shape_ = EmulatedCursorShape::block;
  bool alt_screen_prop_seen_ = false;
  int bells_ = 0;

  friend struct EmulatorCallbacks;
};

}  // namespace kestravo::e2e
