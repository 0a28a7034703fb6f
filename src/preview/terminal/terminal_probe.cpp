#include "preview/terminal/terminal_probe.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/signals.h"

namespace kestravo::preview {
namespace {

// The cursor kept (DECSC), the kitty query (image 31, one RGB pixel, a=q:
// check only, never stored), then DA1.
constexpr std::string_view kQueries =
    "\x1b"
    "7"
    "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\"
    "\x1b[c";
// After the answers: the cursor back (DECRC) and the rest of its line
// erased, so that a terminal that does not know the kitty query and showed
// it as text keeps nothing of it.
constexpr std::string_view kAfterQueries =
    "\x1b"
    "8"
    "\x1b[K";

// Where the DA1 reply ends (one past its 'c'), or npos.
std::size_t da1_end(std::string_view bytes, bool* sixel) {
  for (std::size_t at = bytes.find("\x1b[?"); at != std::string_view::npos;
       at = bytes.find("\x1b[?", at + 1)) {
    std::size_t i = at + 3;
    int number = 0;
    bool digits = false;
    bool has_sixel = false;
    while (i < bytes.size()) {
      const char c = bytes[i];
      if (c >= '0' && c <= '9') {
        number = number * 10 + (c - '0');
        digits = true;
        if (number > 100000) break;
      } else if (c == ';' || c == 'c') {
        if (digits && number == 4) has_sixel = true;
        number = 0;
        digits = false;
        if (c == 'c') {
          *sixel = has_sixel;
          return i + 1;
        }
      } else {
        break;
      }
      ++i;
    }
  }
  return std::string_view::npos;
}

// The terminal's mode while it is being asked, for the signal handler.
termios g_saved_mode{};
int g_mode_fd = -1;

extern "C" void give_mode_back_and_end(int signal_number) {
  if (g_mode_fd >= 0) tcsetattr(g_mode_fd, TCSANOW, &g_saved_mode);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// The quiet mode for the length of a wait, and the terminal's own after it,
// whatever ends the wait.
class QuietMode {
 public:
  explicit QuietMode(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    quiet.c_cc[VMIN] = 0;
    quiet.c_cc[VTIME] = 0;
    g_saved_mode = saved_;
    g_mode_fd = fd;
    for (const int signal_number : ending_signals()) {
      struct sigaction old {};
      if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = give_mode_back_and_end;
      sigemptyset(&action.sa_mask);
      sigaction(signal_number, &action, nullptr);
      previous_.emplace_back(signal_number, old);
    }
    set_ = tcsetattr(fd, TCSANOW, &quiet) == 0;
  }
  ~QuietMode() {
    if (!previous_.empty() || set_) {
      tcsetattr(fd_, TCSANOW, &saved_);
      g_mode_fd = -1;
    }
    for (const auto& [signal_number, old] : previous_) sigaction(signal_number, &old, nullptr);
  }
  QuietMode(const QuietMode&) = delete;
  QuietMode& operator=(const QuietMode&) = delete;
  bool set() const { return set_; }

 private:
  int fd_;
  termios saved_{};
  bool set_ = false;
  std::vector<std::pair<int, struct sigaction>> previous_;
};

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::string_view terminal_queries() {
  return kQueries;
}

TerminalAnswers parse_terminal_answers(std::string_view bytes) {
  TerminalAnswers answers;
  const std::size_t end = da1_end(bytes, &answers.sixel);
  answers.answered = end != std::string_view::npos;
  // The kitty reply: ESC _ G i=31 ; OK ESC backslash, before the DA1 reply.
  for (std::size_t at = bytes.find("\x1b_G"); at != std::string_view::npos && at < end;
       at = bytes.find("\x1b_G", at + 1)) {
    const std::size_t close = bytes.find("\x1b\\", at);
    if (close == std::string_view::npos) break;
    const std::string_view reply = bytes.substr(at + 3, close - at - 3);
    if (reply.starts_with("i=31;") && reply.substr(5).starts_with("OK")) answers.kitty = true;
  }
  return answers;
}

TerminalAnswers ask_terminal(int fd, std::chrono::milliseconds bound) {
  QuietMode quiet(fd);
  if (!quiet.set() || !write_all(fd, kQueries)) return {};
  struct Wipe {
    int fd;
    ~Wipe() { write_all(fd, kAfterQueries); }
  } wipe{fd};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string heard;
  bool sixel = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    heard.append(buffer, static_cast<std::size_t>(got));
    if (da1_end(heard, &sixel) != std::string_view::npos || heard.size() > 65536) break;
  }
  return parse_terminal_answers(heard);
}

}  // namespace kestravo::preview
