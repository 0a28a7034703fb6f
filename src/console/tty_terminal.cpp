// The real terminal backend: opening the terminal and reading its input. The
// frames come from the frame builder (frame_builder.h), the way back on every
// way out from tty_restore.h.
//
// Every escape sequence it sends is one of the terminal's own, from its
// description in the terminal database (terminfo), and one it lacks is never
// sent; a terminal that cannot place its cursor (cup) or clear its screen
// (clear, or ed from home) is refused. What it sends itself:
//   smkx / rmkx             keypad transmit mode on / off
//   rmam / smam             autowrap off while running / on again at the end
//   sgr0 clear              before the first frame and after a resize or a
//                           resume, on a terminal larger than 80x25 (or
//                           80x24): the terminal cleared in its own colours,
//                           so that the area outside the program's screen keeps them
//   Ss n / Se               where the terminal has them: DECSCUSR with 4
//                           (underline) for the normal cursor and 2 (block)
//                           for insert mode; Se back to the default
//   cvvis                   insert mode's cursor where the terminal has no Ss
//                           (a block on the Linux console); cnorm the normal one
//   civis / cnorm           cursor invisible / normal
//   bel                     the bell, sent with the next frame
//   at the end (tty_restore.h): cup to the row below the program's rows (CR
//   LF when it used the terminal's last row, 25 or 24), sgr0, smam, rmkx,
//   cnorm, the default shape.
// The frames' motions, erases, clears, colours and scrolls are filled into
// the frame builder's TerminalStrings the same way. Never the alternate
// screen. The glyphs go in the terminal's character set (terminal_charset.h).
#include "console/tty_terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/fd_wait.h"
#include "base/unique_fd.h"
#include "console/frame_builder.h"
#include "console/frame_hook.h"
#include "console/key_decoder.h"
#include "console/key_forms.h"
#include "console/keys.h"
#include "console/screen.h"
#include "console/terminal_charset.h"
#include "console/tty_restore.h"
#include "console/tty_terminfo.h"
#include "console/wake_pipe.h"

namespace kestravo {
namespace {

constexpr int kInput = STDIN_FILENO;
constexpr int kOutput = STDOUT_FILENO;
// The fewest rows the program draws on: its screen's rows 1 to 24 (no screen
// writes row 25 without placing the cursor there first; see frame_builder.h).
constexpr int kLeastRows = Screen::kScrollRows;

}  // namespace

struct TtyTerminal::State {
  TerminalStrings strings;
  bool back_colour_erase = false;  // terminfo bce
  // Autowrap stays on: the terminal has no rmam (and am).
  bool autowrap_stays = false;
  bool pending_wrap = false;  // terminfo xenl: a glyph in the last column waits to wrap
  std::string keypad_on;
  std::string autowrap_off;          // rmam
  std::string clear_in_own_colours;  // sgr0, then clear
  std::string bell;                  // bel
  // The terminal's description, for the strings that depend on its size.
  TtyTerminfo terminfo{kOutput, ""};
  std::map<std::string, std::string> key_strings;

  TerminalView view;   // what the terminal shows now, as far as the program knows
  Screen last_screen;  // the screen of the last frame, for a repaint
  bool shown_once = false;
  std::string pending;  // bytes that go ahead of the next frame
  // What the terminal received so far (a LF counts twice where output
  // processing turns it into CR LF).
  std::size_t bytes_sent = 0;

  WakePipe wake;
  // The terminal's character set where it is not UTF-8 (terminal_charset.h).
  std::unique_ptr<TerminalCharset> charset;
  // Signal dispositions before open, given back at the end.
  std::map<int, struct sigaction> previous_actions;
  // The terminal's suspend character, where its modes had one and SIGTSTP
  // was not ignored (a shell without job control ignores it for its jobs).
  std::optional<char> suspend_key;
};

namespace {

// What erases do on this terminal at its present size. A terminal that
// reports no size (0x0, as some serial lines do) is taken as 80x25.
void learn_size(TtyTerminal::State& state) {
  winsize size{};
  int columns = Screen::kColumns;
  int rows = Screen::kRows;
  if (::ioctl(kOutput, TIOCGWINSZ, &size) == 0 && size.ws_col != 0 && size.ws_row != 0) {
    columns = size.ws_col;
    rows = size.ws_row;
  }
  TerminalStrings& strings = state.strings;
  strings.erases_fill =
      state.back_colour_erase && !strings.erase_line.empty() && columns == Screen::kColumns;
  strings.rows = rows == kLeastRows ? kLeastRows : Screen::kRows;
  strings.exact_rows = rows == strings.rows;
  // With autowrap on, where the cursor stands after column 80 is not relied upon.
  strings.exact_columns = columns == Screen::kColumns && !state.autowrap_stays;
  // Without a pending wrap, writing the last cell of the terminal's last row
  // scrolls it.
  strings.corner_scrolls = state.autowrap_stays && !state.pending_wrap && strings.exact_rows &&
                           columns == Screen::kColumns;
  if (!strings.scroll_region.empty()) {
    strings.scroll_region_reset = state.terminfo.with_parameters("csr", 0, rows - 1);
    if (strings.scroll_region_reset.empty()) strings.scroll_region.clear();
  }
}

// The bytes that set the terminal up for drawing (keypad mode, autowrap off)
// and forget what it shows, so that the next frame draws everything.
void start_over(TtyTerminal::State& state) {
  learn_size(state);
  state.view.forget();
  state.pending += state.keypad_on + state.autowrap_off;
  if (!(state.strings.erases_fill && state.strings.exact_rows)) {
    // Larger than 80x25 (or no erase in the normal colours): the terminal is
    // cleared in its own colours; the frame then fills the program's cells.
    state.pending += state.clear_in_own_colours;
  }
}

// Resumed in the background (`bg` after a stop), the terminal is the shell's:
// the program stops again, as a background read of the terminal would stop
// it (SIGTTIN), until `fg` resumes it in the foreground. Where the stop
// cannot happen (SIGTTIN ignored, or discarded by the system for a process
// group without a job-control shell), it goes on at once.
void wait_for_foreground() {
  while (!tty_restore::in_foreground()) {
    struct sigaction ttin {};
    if (::sigaction(SIGTTIN, nullptr, &ttin) != 0 || ttin.sa_handler != SIG_DFL) return;
    const int resumes = tty_restore::resume_count();
    ::kill(0, SIGTTIN);
    // Stopped and resumed: the SIGCONT handler has run before kill returns.
    if (tty_restore::resume_count() == resumes) return;
  }
}

// What TERM says, for the line that refuses the terminal: its value (any
// byte outside printable ASCII shown as '?'), and why it will not do.
std::string describe_term(const std::string& term, bool described) {
  if (term.empty()) return "TERM is not set";
  std::string value;
  for (const char c : term) {
    if (value.size() == 64) break;
    value += c > ' ' && c < 127 ? c : '?';
  }
  return "TERM=" + value + (described ? " cannot" : " is not in the terminal database");
}

// write(2) until all bytes are out, through EINTR and EAGAIN.
void write_all(const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(kOutput, bytes, length);
    if (n > 0) {
      bytes += n;
      length -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      wait_for_fd(kOutput, POLLOUT, kNoDeadline);
    } else {
      return;  // the terminal is gone; nothing more can be shown
    }
  }
}

// A motion by n steps: the counted capability, or the one-step one n times,
// whichever is shorter; empty when the terminal has neither.
// A one-step move that is a LF (cud1 on most terminals) is left to the
// frame builder's own LF moves: output processing may turn it into CR LF.
std::string steps(const TtyTerminfo& terminfo, const char* counted, const char* one, int n) {
  std::string by_count = terminfo.with_parameter(counted, n);
  const std::string step = terminfo.string(one);
  if (step.empty() || step.find('\n') != std::string::npos) return by_count;
  std::string repeated;
  for (int i = 0; i < n && (by_count.empty() || repeated.size() < by_count.size()); ++i) {
    repeated += step;
  }
  return by_count.empty() || repeated.size() < by_count.size() ? repeated : by_count;
}

// The frames' strings from the terminal's description (frame_builder.h).
void fill_strings(const TtyTerminfo& terminfo, TtyTerminal::State& state) {
  TerminalStrings& strings = state.strings;
  for (int row = 1; row <= Screen::kRows; ++row) {
    for (int column = 1; column <= Screen::kColumns; ++column) {
      strings.cursor_to[row - 1][column - 1] = terminfo.with_parameters("cup", row - 1, column - 1);
    }
    strings.up[row] = steps(terminfo, "cuu", "cuu1", row);
    strings.down[row] = steps(terminfo, "cud", "cud1", row);
  }
  for (int column = 1; column <= Screen::kColumns; ++column) {
    strings.to_column[column] = terminfo.with_parameter("hpa", column - 1);
    strings.right[column] = steps(terminfo, "cuf", "cuf1", column);
    strings.left[column] = steps(terminfo, "cub", "cub1", column);
  }
  strings.backspace_left = terminfo.string("cub1") == "\b";
  strings.erase_line = terminfo.string("el");
  strings.clear = terminfo.string("clear");
  if (strings.clear.empty() && !terminfo.string("ed").empty()) {
    strings.clear = strings.cursor_to[0][0] + terminfo.string("ed");
  }
  // The normal colours, light grey on black, where the terminal has colours;
  // else its normal attributes alone.
  const std::string sgr0 = terminfo.string("sgr0");
  strings.normal_colours = sgr0;
  if (terminfo.number("colors") >= 8) {
    const std::string foreground = terminfo.with_parameter("setaf", 7);
    const std::string background = terminfo.with_parameter("setab", 0);
    if (!foreground.empty() && !background.empty()) {
      strings.normal_colours += foreground + background;
    }
  }
  state.clear_in_own_colours = sgr0 + strings.clear;
  // The scroll region: rows 1 to 24, then the whole terminal again (for its
  // size at the time: learn_size).
  strings.scroll_line = terminfo.string("ind");
  strings.scroll_region.clear();
  strings.scroll_region_reset.clear();
  if (!strings.scroll_line.empty()) {
    strings.scroll_region = terminfo.with_parameters("csr", 0, Screen::kScrollRows - 1);
  }
  state.terminfo = terminfo;
  strings.cursor_invisible = terminfo.string("civis");
  strings.cursor_normal = terminfo.string("cnorm");
  state.autowrap_off = terminfo.string("rmam");
  state.autowrap_stays = terminfo.flag("am") && state.autowrap_off.empty();
  state.pending_wrap = terminfo.flag("xenl");
  state.bell = terminfo.string("bel");
}

}  // namespace

std::unique_ptr<TtyTerminal> TtyTerminal::open(const std::string& term, std::string* problem) {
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
      (size.ws_col < Screen::kColumns || size.ws_row < kLeastRows)) {
    // A terminal that reports no size (0x0, as some serial lines do) is taken
    // on trust.
    *problem = "kestravo needs a terminal of at least 80x24; this one is " +
               std::to_string(size.ws_col) + "x" + std::to_string(size.ws_row);
    return nullptr;
  }
  // The frames place the cursor anywhere on the screen and clear it: a
  // terminal whose description has no cursor addressing or no clear
  // (TERM=dumb), or that has no description here, would show them as garbage.
  TtyTerminfo terminfo(kOutput, term);
  if (!terminfo.loaded() || terminfo.string("cup").empty() ||
      (terminfo.string("clear").empty() && terminfo.string("ed").empty())) {
    *problem = "kestravo needs a terminal that can place its cursor and clear its screen; " +
               describe_term(term, terminfo.loaded());
    return nullptr;
  }
  termios saved{};
  if (::tcgetattr(kInput, &saved) != 0) {
    *problem = std::string("cannot read the terminal's modes: ") + std::strerror(errno);
    return nullptr;
  }
  auto state = std::make_unique<State>();
  if (!state->wake.open()) {
    *problem = std::string("cannot set up the terminal: ") + std::strerror(errno);
    return nullptr;
  }
  TerminalStrings& strings = state->strings;
  fill_strings(terminfo, *state);
  state->back_colour_erase = terminfo.flag("bce");
  // The terminal's character set is the locale's. Only LC_CTYPE is taken
  // from the environment, so that nothing else the program prints changes.
  std::setlocale(LC_CTYPE, "");
  state->charset = TerminalCharset::for_codeset(::nl_langinfo(CODESET));
  if (state->charset) {
    for (std::string& glyph : strings.glyphs) glyph = state->charset->to_terminal(glyph);
  }
  strings.line_feed_returns = (saved.c_oflag & OPOST) != 0 && (saved.c_oflag & ONLCR) != 0;
  state->keypad_on = terminfo.string("smkx");
  const std::string keypad_off = terminfo.string("rmkx");
  std::string shape_default;
  // DECSCUSR shapes where the terminal has them: 4 steady underline, 2 steady
  // block; 0 the default. Else insert mode shows the terminal's very visible
  // cursor (cvvis: a block on the Linux console), and cnorm, which every
  // change of the cursor sends first, the normal one.
  strings.shape_underline = terminfo.with_parameter("Ss", 4);
  strings.shape_insert = terminfo.with_parameter("Ss", 2);
  if (!strings.shape_underline.empty()) {
    shape_default = terminfo.string("Se");
    if (shape_default.empty()) shape_default = terminfo.with_parameter("Ss", 0);
  } else {
    strings.shape_insert = terminfo.string("cvvis");
  }
  // The terminal's own key strings, as the decoder's PC keys.
  for (const KeyCapability& key : terminfo_key_capabilities()) {
    std::string sequence = terminfo.string(key.name);
    if (!sequence.empty()) state->key_strings[sequence] = keys::pc_key(key.scan);
  }

  // Raw mode: bytes as typed, one at a time, no echo, no signals from keys,
  // no flow control and no translation of CR. Output processing stays as it was.
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | BRKINT | INPCK | ISTRIP);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  // Where the cursor is left at the end: column 1 of each row.
  std::vector<std::string> row_starts;
  for (int row = 1; row <= Screen::kRows; ++row)
    row_starts.push_back(strings.cursor_to[row - 1][0]);
  const std::string autowrap_on = state->autowrap_off.empty() ? "" : terminfo.string("smam");
  tty_restore::prepare(saved, raw,
                       terminfo.string("sgr0") + autowrap_on + keypad_off + strings.cursor_normal +
                           shape_default,
                       row_starts, state->wake.write_fd());
  // The handlers go in before the terminal changes, so that no way out
  // leaves it raw.
  tty_restore::install(&state->previous_actions);
  if ((saved.c_lflag & ISIG) != 0 && saved.c_cc[VSUSP] != _POSIX_VDISABLE) {
    const auto before = state->previous_actions.find(SIGTSTP);
    if (before == state->previous_actions.end() || before->second.sa_handler != SIG_IGN) {
      state->suspend_key = static_cast<char>(saved.c_cc[VSUSP]);
    }
  }

  if (::tcsetattr(kInput, TCSANOW, &raw) != 0) {
    *problem = std::string("cannot set the terminal's modes: ") + std::strerror(errno);
    // Its destructor gives the signal dispositions back; the modes never changed.
    TtyTerminal undo(std::move(state));
    return nullptr;
  }
  tty_restore::set_raw_active();
  // The set-up goes out with the first frame.
  start_over(*state);
  return std::unique_ptr<TtyTerminal>(new TtyTerminal(std::move(state)));
}

TtyTerminal::TtyTerminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

TtyTerminal::~TtyTerminal() {
  tty_restore::restore_terminal();
  tty_restore::uninstall(state_->previous_actions);
}

void TtyTerminal::add_key_sequences(KeyDecoder& decoder) const {
  decoder.add_sequences(state_->key_strings);
}

void TtyTerminal::send(const std::string& bytes) {
  if (bytes.empty()) return;
  write_all(bytes.data(), bytes.size());
  state_->bytes_sent += bytes.size();
  if (state_->strings.line_feed_returns) {
    state_->bytes_sent += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  }
}

void TtyTerminal::show(const Screen& screen) {
  State& s = *state_;
  // The screen as it was at the last frame (every printer statement asks):
  // nothing to build.
  if (!take_wake() && s.shown_once && s.pending.empty() && screen == s.last_screen) {
    if (frame_shown_hook) frame_shown_hook(screen, s.bytes_sent);
    return;
  }
  std::string frame = std::move(s.pending);
  s.pending.clear();
  frame += build_frame(s.view, screen, s.strings);
  s.last_screen = screen;
  s.shown_once = true;
  // On the terminal's rows (the model's row 25 is its row 24 while shown).
  const int last_row = std::min(screen.last_used_row(), Screen::kRows) - (s.view.top_row - 1);
  tty_restore::set_last_used_row(std::max(last_row, 1), s.strings.rows);
  send(frame);
  if (frame_shown_hook) frame_shown_hook(screen, s.bytes_sent);
}

void TtyTerminal::repaint() {
  State& s = *state_;
  if (!s.shown_once) return;  // the first frame will draw everything anyway
  std::string frame = std::move(s.pending);
  s.pending.clear();
  frame += build_frame(s.view, s.last_screen, s.strings);
  send(frame);
  if (frame_shown_hook) frame_shown_hook(s.last_screen, s.bytes_sent);
}

bool TtyTerminal::take_wake() {
  if (!tty_restore::take_wake_flag()) return false;
  return handle_wake(state_->wake.drain());
}

bool TtyTerminal::handle_wake(WakePipe::Wakes wakes) {
  if (!wakes.any) return false;
  if (wakes.resumed) {
    wait_for_foreground();
    // Raw mode again (the handler did it already in the foreground; the
    // shell may have changed the modes since).
    ::tcsetattr(kInput, TCSANOW, &tty_restore::raw_modes());
    tty_restore::set_raw_active();
  }
  start_over(*state_);
  return true;
}

std::string TtyTerminal::read_input(std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? Clock::now() + *timeout : kNoDeadline;
  if (take_wake()) repaint();
  for (;;) {
    const InputRead read =
        wait_for_input(kInput, state_->wake, deadline, [this](WakePipe::Wakes wakes) {
          if (handle_wake(wakes)) repaint();
        });
    if (read.result == InputRead::Result::kGone) {
      // End of input or an error: the terminal went away. It ends the
      // program as a hangup does.
      tty_restore::end_by_signal(SIGHUP);
      return {};
    }
    if (!state_->charset) return read.bytes;
    // In UTF-8 for the key decoder; the first part of a character whose rest
    // has not come yet gives nothing, and the wait goes on.
    std::string typed = state_->charset->from_terminal(read.bytes);
    if (!typed.empty() || read.result != InputRead::Result::kBytes) return typed;
  }
}

void TtyTerminal::bell() {
  // With the next frame, in the same write: the program is about to wait.
  state_->pending += state_->bell;
}

void TtyTerminal::discard_input() {
  ::tcflush(kInput, TCIFLUSH);
}

std::optional<char> TtyTerminal::suspend_key() const {
  return state_->suspend_key;
}

void TtyTerminal::suspend() {
  ::kill(0, SIGTSTP);
}

void TtyTerminal::pause(std::chrono::milliseconds duration) {
  // Nothing must end this wait early: a resize is repainted at the next one.
  std::this_thread::sleep_for(duration);
}

}  // namespace kestravo
