// The real terminal backend.
//
// Every escape sequence it sends (CSI is ESC [):
//   CSI H  CSI 2 J          at start, after a resize and after a resume:
//                           cursor home, clear the terminal (with SGR 0 first,
//                           so the area outside the 80x25 screen keeps the
//                           terminal's own colours)
//   CSI 0 ; 37 ; 40 m       SGR: light grey on black, before drawing cells
//   CSI row ; col H         cursor position: the start of each row redrawn, and
//                           the screen's cursor (column 81 shows at column 80);
//                           at the end column 1 of the row below the program's rows
//   CSI ? 7 l / CSI ? 7 h   autowrap off while running / on again at the end
//   civis / cnorm           terminfo: cursor invisible / normal
//                           (built-in defaults CSI ? 25 l / CSI ? 25 h)
//   Ss n / Se               terminfo, where the terminal has them: DECSCUSR
//                           CSI n SP q with 4 (underline) for the normal cursor
//                           and 2 (block) for insert mode; Se back to the default
//                           (CSI 0 SP q where the terminal has Ss but no Se)
//   CSI ? 2 c / CSI ? 4 c   the Linux console instead of Ss (TERM=linux):
//                           underline / lower half; CSI ? 0 c the default
//   smkx / rmkx             terminfo: keypad transmit mode on / off
//   CSI 0 m                 SGR reset at the end
//   BEL                     the bell
//   CR LF                   at the end, when the program used row 25
// Never the alternate screen.
//
// Signals: SIGWINCH and SIGCONT write a byte to a self-pipe that read_input
// and show watch (a full repaint follows); SIGTSTP restores the terminal and
// stops; SIGTERM, SIGHUP, SIGINT, SIGQUIT and the crash signals restore the
// terminal and end the process with the same signal. All of them use one
// restore routine made of async-signal-safe calls on bytes prepared at open.
#include "console/tty_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include "base/child_stop.h"
#include "console/cp437.h"
#include "console/key_decoder.h"
#include "console/screen.h"
#include "console/tty_terminfo.h"

namespace kestravo {
namespace {

constexpr int kInput = STDIN_FILENO;
constexpr int kOutput = STDOUT_FILENO;

// What the signal handlers need, prepared while the terminal is opened. Plain
// data only: the handlers read it without locks or allocation.
struct RestoreData {
  termios saved{};  // the terminal's modes as the program found them
  termios raw{};
  char restore[256]{};  // SGR 0, autowrap on, rmkx, cnorm, default cursor shape
  std::size_t restore_length = 0;
  int wake_pipe[2] = {-1, -1};
  // 1 while handlers are installed and the terminal belongs to the program.
  volatile sig_atomic_t installed = 0;
  // 1 while the terminal is in raw mode (cleared by the restore routine).
  volatile sig_atomic_t raw_active = 0;
  // The lowest row the program used (1-25), for where the cursor is left.
  volatile sig_atomic_t last_used_row = 1;
};
RestoreData g_restore;

constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV,
                                 SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kWakeSignals[] = {SIGWINCH, SIGCONT};
constexpr char kWakeResize = 'W';
constexpr char kWakeResume = 'C';

// write(2) until all bytes are out, through EINTR and EAGAIN. Async-signal-safe.
void write_all(const char* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(kOutput, bytes, length);
    if (n > 0) {
      bytes += n;
      length -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd out{kOutput, POLLOUT, 0};
      ::poll(&out, 1, 100);
    } else {
      return;  // the terminal is gone; nothing more can be shown
    }
  }
}

// CSI row ; 1 H into buf without the library's formatting. Async-signal-safe.
std::size_t format_row_start(char* buf, int row) {
  std::size_t n = 0;
  buf[n++] = '\x1b';
  buf[n++] = '[';
  if (row >= 10) buf[n++] = static_cast<char>('0' + row / 10);
  buf[n++] = static_cast<char>('0' + row % 10);
  buf[n++] = ';';
  buf[n++] = '1';
  buf[n++] = 'H';
  return n;
}

// The one restore routine: cursor to column 1 below the program's rows, the
// prepared restore bytes, the saved modes. Async-signal-safe; does nothing
// when the terminal is already restored.
void restore_terminal() {
  if (!g_restore.raw_active) return;
  g_restore.raw_active = 0;
  int saved_errno = errno;
  char place[16];
  int last = g_restore.last_used_row;
  if (last < 1) last = 1;
  std::size_t n;
  if (last >= Screen::kRows) {
    // The row below is off the program's screen: a line end at its bottom
    // moves the prompt there.
    n = format_row_start(place, Screen::kRows);
    place[n++] = '\r';
    place[n++] = '\n';
  } else {
    n = format_row_start(place, last + 1);
  }
  write_all(place, n);
  write_all(g_restore.restore, g_restore.restore_length);
  ::tcsetattr(kInput, TCSANOW, &g_restore.saved);
  errno = saved_errno;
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

void on_fatal_signal(int sig) {
  stop_registered_child();
  restore_terminal();
  raise_with_default(sig);
  // A crash signal that returns here is raised again by the faulting
  // instruction, now with its default action.
}

void on_wake_signal(int sig) {
  int saved_errno = errno;
  if (g_restore.installed) {
    if (sig == SIGCONT) {
      ::tcsetattr(kInput, TCSANOW, &g_restore.raw);
      g_restore.raw_active = 1;
    }
    char byte = sig == SIGCONT ? kWakeResume : kWakeResize;
    [[maybe_unused]] ssize_t ignored = ::write(g_restore.wake_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

void on_stop_signal(int sig) {
  int saved_errno = errno;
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

std::string csi(std::string_view body) {
  return "\x1b[" + std::string(body);
}

}  // namespace

struct TtyTerminal::State {
  // Sequences of this terminal.
  std::string cursor_invisible;
  std::string cursor_normal;
  std::string shape_underline;  // empty when the terminal cannot change the shape
  std::string shape_insert;
  std::string keypad_on;
  std::map<std::string, std::string> key_strings;

  std::array<std::string, 256> glyphs;  // UTF-8 of every CP437 byte

  // What the terminal shows now, as far as the program knows.
  std::array<std::string, Screen::kRows> rows;
  int cursor_row = 0;
  int cursor_column = 0;
  bool cursor_visible = false;
  CursorShape cursor_shape = CursorShape::kUnderline;
  bool shown_once = false;  // false: the next frame draws everything

  // Signal dispositions before open, given back at the end.
  std::map<int, struct sigaction> previous_actions;
};

namespace {

// The bytes that set the terminal up for drawing: keypad mode, autowrap off,
// the cursor hidden, the terminal cleared.
std::string setup_bytes(const TtyTerminal::State& state) {
  return state.keypad_on + csi("?7l") + state.cursor_invisible + csi("0m") + csi("H") + csi("2J");
}

// Reads the signal bytes that arrived. Returns whether a repaint is due.
bool drain_wake_pipe(bool* resumed) {
  bool any = false;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(g_restore.wake_pipe[0], buf, sizeof buf);
    if (n > 0) {
      any = true;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == kWakeResume) *resumed = true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace

std::unique_ptr<TtyTerminal> TtyTerminal::open(std::string* problem) {
  if (!::isatty(kInput)) {
    *problem = "standard input is not a terminal";
    return nullptr;
  }
  if (!::isatty(kOutput)) {
    *problem = "standard output is not a terminal";
    return nullptr;
  }
  winsize size{};
  if (::ioctl(kOutput, TIOCGWINSZ, &size) == 0 && size.ws_col != 0 && size.ws_row != 0 &&
      (size.ws_col < Screen::kColumns || size.ws_row < Screen::kRows)) {
    // A terminal that reports no size (0x0, as some serial lines do) is taken
    // on trust.
    *problem = "kestravo needs a terminal of at least 80x25; this one is " +
               std::to_string(size.ws_col) + "x" + std::to_string(size.ws_row);
    return nullptr;
  }
  termios saved{};
  if (::tcgetattr(kInput, &saved) != 0) {
    *problem = std::string("cannot read the terminal's modes: ") + std::strerror(errno);
    return nullptr;
  }
  int wake_pipe[2];
  if (::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    *problem = std::string("cannot set up the terminal: ") + std::strerror(errno);
    return nullptr;
  }

  auto state = std::make_unique<State>();
  // A missing or unknown TERM is no reason to stop: built-in defaults serve.
  TtyTerminfo terminfo(kOutput);
  state->cursor_invisible = terminfo.string("civis");
  if (state->cursor_invisible.empty()) state->cursor_invisible = csi("?25l");
  state->cursor_normal = terminfo.string("cnorm");
  if (state->cursor_normal.empty()) state->cursor_normal = csi("?25h");
  state->keypad_on = terminfo.string("smkx");
  std::string keypad_off = terminfo.string("rmkx");
  std::string shape_default;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term).starts_with("linux")) {
    state->shape_underline = csi("?2c");
    state->shape_insert = csi("?4c");
    shape_default = csi("?0c");
  } else {
    // DECSCUSR shapes: 4 steady underline, 2 steady block.
    state->shape_underline = terminfo.with_parameter("Ss", 4);
    state->shape_insert = terminfo.with_parameter("Ss", 2);
    if (!state->shape_underline.empty()) {
      shape_default = terminfo.string("Se");
      if (shape_default.empty()) shape_default = csi("0 q");
    }
  }
  // The terminal's own key strings, as the decoder's PC keys.
  static constexpr struct {
    const char* name;
    unsigned char scan;
  } kKeyCapabilities[] = {
      {"kcuu1", 72}, {"kcud1", 80}, {"kcub1", 75}, {"kcuf1", 77}, {"khome", 71}, {"kend", 79},
      {"kich1", 82}, {"kdch1", 83}, {"kpp", 73},   {"knp", 81},   {"kf1", 59},   {"kf2", 60},
      {"kf3", 61},   {"kf4", 62},   {"kf5", 63},   {"kf6", 64},   {"kf7", 65},   {"kf8", 66},
      {"kf9", 67},   {"kf10", 68},  {"kf11", 133}, {"kf12", 134},
  };
  for (const auto& key : kKeyCapabilities) {
    std::string sequence = terminfo.string(key.name);
    if (!sequence.empty()) {
      state->key_strings[sequence] = std::string{'\0', static_cast<char>(key.scan)};
    }
  }
  for (int c = 0; c < 256; ++c) state->glyphs[c] = cp437_utf8(static_cast<unsigned char>(c));
  for (auto& row : state->rows) row.assign(Screen::kColumns, ' ');

  // Raw mode: bytes as typed, one at a time, no echo, no signals from keys,
  // no flow control and no translation of CR. Output processing stays as it was.
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | BRKINT | INPCK | ISTRIP);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  std::string restore = csi("0m") + csi("?7h") + keypad_off + state->cursor_normal + shape_default;
  if (restore.size() > sizeof g_restore.restore) restore = csi("0m") + csi("?7h") + csi("?25h");

  g_restore.saved = saved;
  g_restore.raw = raw;
  std::memcpy(g_restore.restore, restore.data(), restore.size());
  g_restore.restore_length = restore.size();
  g_restore.wake_pipe[0] = wake_pipe[0];
  g_restore.wake_pipe[1] = wake_pipe[1];
  g_restore.last_used_row = 1;

  // The handlers go in before the terminal changes, so that no way out
  // leaves it raw.
  auto install = [&](int sig, void (*handler)(int)) {
    struct sigaction previous {};
    ::sigaction(sig, nullptr, &previous);
    state->previous_actions[sig] = previous;
    set_disposition(sig, handler);
  };
  g_restore.installed = 1;
  for (int sig : kFatalSignals) install(sig, on_fatal_signal);
  for (int sig : kWakeSignals) install(sig, on_wake_signal);
  install(SIGTSTP, on_stop_signal);
  install(SIGPIPE, SIG_IGN);
  g_previous_terminate = std::set_terminate(on_terminate);
  static bool exit_hook = false;
  if (!exit_hook) {
    std::atexit(on_exit);
    exit_hook = true;
  }

  if (::tcsetattr(kInput, TCSANOW, &raw) != 0) {
    *problem = std::string("cannot set the terminal's modes: ") + std::strerror(errno);
    // Its destructor gives the signal dispositions back; the modes never changed.
    TtyTerminal undo(std::move(state));
    return nullptr;
  }
  g_restore.raw_active = 1;
  std::string setup = setup_bytes(*state);
  write_all(setup.data(), setup.size());
  return std::unique_ptr<TtyTerminal>(new TtyTerminal(std::move(state)));
}

TtyTerminal::TtyTerminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

TtyTerminal::~TtyTerminal() {
  g_restore.installed = 0;
  restore_terminal();
  std::set_terminate(g_previous_terminate);
  for (const auto& [sig, action] : state_->previous_actions) ::sigaction(sig, &action, nullptr);
  ::close(g_restore.wake_pipe[0]);
  ::close(g_restore.wake_pipe[1]);
  g_restore.wake_pipe[0] = g_restore.wake_pipe[1] = -1;
}

void TtyTerminal::add_key_sequences(KeyDecoder& decoder) const {
  decoder.add_sequences(state_->key_strings);
}

void TtyTerminal::show(const Screen& screen) {
  handle_wake();
  State& s = *state_;
  std::string frame;
  bool full = !s.shown_once;
  if (full) frame += s.cursor_invisible;
  bool colours_set = false;
  std::string row_bytes;
  for (int row = 1; row <= Screen::kRows; ++row) {
    row_bytes = screen.row_text(row);
    if (!full && row_bytes == s.rows[row - 1]) continue;
    if (!colours_set) {
      frame += csi("0;37;40m");
      colours_set = true;
    }
    frame += csi(std::to_string(row) + ";1H");
    for (char c : row_bytes) frame += s.glyphs[static_cast<unsigned char>(c)];
    s.rows[row - 1] = row_bytes;
  }
  int column = std::min(screen.cursor_column(), Screen::kColumns);
  if (full || colours_set || screen.cursor_row() != s.cursor_row || column != s.cursor_column) {
    frame += csi(std::to_string(screen.cursor_row()) + ";" + std::to_string(column) + "H");
    s.cursor_row = screen.cursor_row();
    s.cursor_column = column;
  }
  bool visible = screen.cursor_visible();
  if (full || visible != s.cursor_visible || (visible && screen.cursor_shape() != s.cursor_shape)) {
    if (visible) {
      // cnorm first: on some terminals (the Linux console) it also resets the shape.
      frame += s.cursor_normal;
      frame +=
          screen.cursor_shape() == CursorShape::kHalfBlock ? s.shape_insert : s.shape_underline;
    } else {
      frame += s.cursor_invisible;
    }
    s.cursor_visible = visible;
    s.cursor_shape = screen.cursor_shape();
  }
  s.shown_once = true;
  g_restore.last_used_row = std::min(screen.last_used_row(), Screen::kRows);
  if (!frame.empty()) write_all(frame.data(), frame.size());
}

void TtyTerminal::repaint() {
  State& s = *state_;
  if (!s.shown_once) return;
  // Draws the last frame again from the copy, all of it.
  std::string frame = s.keypad_on + csi("?7l") + csi("0m") + csi("H") + csi("2J") +
                      s.cursor_invisible + csi("0;37;40m");
  for (int row = 1; row <= Screen::kRows; ++row) {
    frame += csi(std::to_string(row) + ";1H");
    for (char c : s.rows[row - 1]) frame += s.glyphs[static_cast<unsigned char>(c)];
  }
  frame += csi(std::to_string(s.cursor_row) + ";" + std::to_string(s.cursor_column) + "H");
  if (s.cursor_visible) {
    frame += s.cursor_normal;
    frame += s.cursor_shape == CursorShape::kHalfBlock ? s.shape_insert : s.shape_underline;
  }
  write_all(frame.data(), frame.size());
}

void TtyTerminal::handle_wake() {
  bool resumed = false;
  if (!drain_wake_pipe(&resumed)) return;
  if (resumed) {
    // Raw mode again (the handler did it already; the shell may have changed
    // the modes since).
    ::tcsetattr(kInput, TCSANOW, &g_restore.raw);
    g_restore.raw_active = 1;
  }
  if (state_->shown_once) {
    repaint();
  } else {
    std::string setup = setup_bytes(*state_);
    write_all(setup.data(), setup.size());
  }
}

std::string TtyTerminal::read_input(std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    handle_wake();
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd fds[2] = {{kInput, POLLIN, 0}, {g_restore.wake_pipe[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (ready == 0) return {};              // the timeout passed
    if (fds[1].revents & POLLIN) continue;  // a signal: repaint, then wait on
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(kInput, buf, sizeof buf);
      if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of input or an error: the terminal went away. It ends the
      // program as a hangup does.
      on_fatal_signal(SIGHUP);
      return {};
    }
    if (fds[0].revents & POLLNVAL) {
      on_fatal_signal(SIGHUP);
      return {};
    }
  }
}

void TtyTerminal::bell() {
  write_all("\a", 1);
}

void TtyTerminal::discard_input() {
  ::tcflush(kInput, TCIFLUSH);
}

void TtyTerminal::pause(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    ::poll(nullptr, 0, static_cast<int>(left.count()));
  }
}

}  // namespace kestravo
