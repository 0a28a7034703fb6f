#include "console/tty_restore.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/signals.h"
#include "console/screen.h"

namespace kestravo::tty_restore {
namespace {

constexpr int kInput = STDIN_FILENO;
constexpr int kOutput = STDOUT_FILENO;

// What the signal handlers need. Plain data only: the handlers read it
// without locks or allocation.
struct RestoreData {
  termios saved{};  // the terminal's modes as the program found them
  termios raw{};
  char restore[256]{};  // sgr0, autowrap on, rmkx, cnorm, default cursor shape
  std::size_t restore_length = 0;
  // The terminal's cup to column 1 of rows 1 to 25.
  char row_start[Screen::kRows][32]{};
  std::size_t row_start_length[Screen::kRows]{};
  int wake_write = -1;
  // 1 while handlers are installed and the terminal belongs to the program.
  volatile sig_atomic_t installed = 0;
  // 1 while the terminal is in raw mode (cleared by the restore routine).
  volatile sig_atomic_t raw_active = 0;
  volatile sig_atomic_t last_used_row = 1;
  // The terminal's last row that shows the program's screen (25 or 24).
  volatile sig_atomic_t bottom_row = Screen::kRows;
  // 1 once a wake signal came; cleared by take_wake_flag.
  volatile sig_atomic_t woken = 0;
  // How many times the program was resumed (SIGCONT).
  volatile sig_atomic_t resumes = 0;
};
RestoreData g_restore;

constexpr int kWakeSignals[] = {SIGWINCH, SIGCONT};

long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Writes bytes without blocking, waiting for room until the deadline (ms on
// the monotonic clock). Returns false once the terminal took nothing in time
// or failed. Async-signal-safe.
bool write_until(const char* bytes, std::size_t length, long deadline_ms) {
  while (length > 0) {
    const ssize_t n = ::write(kOutput, bytes, length);
    if (n > 0) {
      bytes += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const long left = deadline_ms - now_ms();
      if (left <= 0) return false;
      pollfd out{kOutput, POLLOUT, 0};
      ::poll(&out, 1, static_cast<int>(left));
      continue;
    }
    return false;  // the terminal is gone
  }
  return true;
}

void set_disposition(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(sig, &action, nullptr);
}

// Ends the process with sig by its default action, once the handler has run.
void raise_with_default(int sig) {
  set_disposition(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

void on_terminating_signal(int sig) {
  restore_terminal();
  raise_with_default(sig);
  // A crash signal that returns here is raised again by the faulting
  // instruction, now with its default action.
}

void on_wake_signal(int sig) {
  const int saved_errno = errno;
  if (g_restore.installed) {
    if (sig == SIGCONT) {
      g_restore.resumes = g_restore.resumes + 1;
      // Raw mode again only in the foreground: resumed in the background
      // (`bg`), the terminal is the shell's, and the program waits for the
      // foreground before it touches it (TtyTerminal).
      if (in_foreground()) {
        ::tcsetattr(kInput, TCSANOW, &g_restore.raw);
        g_restore.raw_active = 1;
      }
    }
    g_restore.woken = 1;
    const char byte = sig == SIGCONT ? kWakeResume : kWakeResize;
    [[maybe_unused]] const ssize_t ignored = ::write(g_restore.wake_write, &byte, 1);
  }
  errno = saved_errno;
}

void on_stop_signal(int sig) {
  const int saved_errno = errno;
  restore_terminal();
  raise_with_default(sig);
  // Resumed, or never stopped (the kernel discards the signal for a process
  // group without a job-control shell): raw mode again and a repaint.
  if (g_restore.installed) {
    set_disposition(SIGTSTP, on_stop_signal);
    on_wake_signal(SIGCONT);
  }
  errno = saved_errno;
}

std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  restore_terminal();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_exit() {
  restore_terminal();
}

}  // namespace

void prepare(const termios& saved, const termios& raw, const std::string& restore_bytes,
             const std::vector<std::string>& row_starts, int wake_write_fd) {
  std::string bytes = restore_bytes.substr(0, sizeof g_restore.restore);
  for (int row = 0; row < Screen::kRows; ++row) {
    const std::string start =
        static_cast<std::size_t>(row) < row_starts.size() ? row_starts[row] : std::string();
    const std::size_t n = std::min(start.size(), sizeof g_restore.row_start[row]);
    std::memcpy(g_restore.row_start[row], start.data(), n);
    g_restore.row_start_length[row] = n;
  }
  g_restore.saved = saved;
  g_restore.raw = raw;
  std::memcpy(g_restore.restore, bytes.data(), bytes.size());
  g_restore.restore_length = bytes.size();
  g_restore.wake_write = wake_write_fd;
  g_restore.last_used_row = 1;
}

void install(std::map<int, struct sigaction>* previous) {
  auto take = [&](int sig, void (*handler)(int)) {
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) != 0) return;
    (*previous)[sig] = before;
    set_disposition(sig, handler);
  };
  g_restore.installed = 1;
  // The policy's signals (base/signals.h): those that end the process, and
  // the ignored ones where the start-up left them at their default.
  for (int sig : ending_signals()) take(sig, on_terminating_signal);
  for (int sig : ignored_signals()) {
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_DFL) {
      take(sig, on_terminating_signal);
    }
  }
  for (int sig : kWakeSignals) take(sig, on_wake_signal);
  take(SIGTSTP, on_stop_signal);
  g_previous_terminate = std::set_terminate(on_terminate);
  static bool exit_hook = false;
  if (!exit_hook) {
    std::atexit(on_exit);
    exit_hook = true;
  }
}

void uninstall(const std::map<int, struct sigaction>& previous) {
  g_restore.installed = 0;
  std::set_terminate(g_previous_terminate);
  for (const auto& [sig, action] : previous) ::sigaction(sig, &action, nullptr);
  g_restore.wake_write = -1;
}

void set_raw_active() {
  g_restore.raw_active = 1;
}

const termios& raw_modes() {
  return g_restore.raw;
}

int resume_count() {
  return g_restore.resumes;
}

bool take_wake_flag() {
  if (!g_restore.woken) return false;
  g_restore.woken = 0;
  return true;
}

void set_last_used_row(int row, int bottom_row) {
  g_restore.last_used_row = row;
  g_restore.bottom_row = bottom_row;
}

void restore_terminal() {
  if (!g_restore.raw_active) return;
  g_restore.raw_active = 0;
  const int saved_errno = errno;
  char place[sizeof g_restore.row_start[0] + 2];
  int last = g_restore.last_used_row;
  if (last < 1) last = 1;
  const int bottom = g_restore.bottom_row;
  // The row below, or where it is off the program's screen, a line end at
  // its bottom, which moves the prompt there.
  const int row = last >= bottom ? bottom : last + 1;
  std::size_t n = g_restore.row_start_length[row - 1];
  std::memcpy(place, g_restore.row_start[row - 1], n);
  if (last >= bottom) {
    place[n++] = '\r';
    place[n++] = '\n';
  }
  // Non-blocking, so that a terminal that takes no output (its reader
  // stopped) costs at most the budget; the descriptor's flags are given back.
  const int flags = ::fcntl(kOutput, F_GETFL);
  const bool made_non_blocking =
      flags >= 0 && (flags & O_NONBLOCK) == 0 && ::fcntl(kOutput, F_SETFL, flags | O_NONBLOCK) == 0;
  const long deadline = now_ms() + kRestoreBudgetMs;
  if (write_until(place, n, deadline)) {
    write_until(g_restore.restore, g_restore.restore_length, deadline);
  }
  if (made_non_blocking) ::fcntl(kOutput, F_SETFL, flags);
  // Keys typed ahead and not read (during a slow job, say) are the
  // program's: they must not reach the shell that reads the terminal next.
  ::tcflush(kInput, TCIFLUSH);
  ::tcsetattr(kInput, TCSANOW, &g_restore.saved);
  errno = saved_errno;
}

void end_by_signal(int sig) {
  on_terminating_signal(sig);
}

bool in_foreground() {
  const pid_t group = ::tcgetpgrp(kInput);
  return group < 0 || group == ::getpgrp();
}

}  // namespace kestravo::tty_restore
