#include "pty_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "base/utf8.h"
#include "support/child_process.h"

extern char** environ;

namespace kestravo::e2e {

namespace {

std::string utf8(uint32_t code_point) {
  std::string out;
  append_utf8(out, code_point);
  return out;
}

std::string rtrim(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void set_cloexec(int fd) {
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Reads what is available on a non-blocking descriptor. False at end of
// file or on an error other than "nothing there".
bool drain(int fd, std::string& into, std::size_t* got) {
  // The count is valid even when the result is false: 100 bytes followed by end of file set it to
  // 100 and return false, so pump() looks at both.
  char buffer[4096];
  *got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      *got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // 0: end of file; EIO: the slave side is gone
  }
}

// One read of the master side in packet mode (TIOCPKT): a data packet's
// bytes are fed on; a status packet (one byte) that says the program emptied
// its input counts in *flushes. What read(2) returned.
template <typename Feed>
ssize_t read_packet(int master, std::size_t most, std::size_t* flushes, Feed&& feed) {
  char buffer[4097];
  const ssize_t n = ::read(master, buffer, std::min(sizeof buffer, most + 1));
  if (n <= 0) return n;
  if (buffer[0] == TIOCPKT_DATA) {
    if (n > 1) feed(buffer + 1, static_cast<std::size_t>(n - 1));
  } else if ((buffer[0] & TIOCPKT_FLUSHREAD) != 0) {
    ++*flushes;
  }
  return n;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

}  // namespace

int default_rows() {
  // Read once per process, so a later change of the variable has no effect. Text that is no number
  // gives 0 and falls back to 25.
  static const int rows = [] {
    const char* value = std::getenv("KESTRAVO_E2E_ROWS");
    const int n = value != nullptr ? std::atoi(value) : 0;
    return n > 0 ? n : 25;
  }();
  return rows;
}

std::string ExitStatus::describe() const {
  if (exited) return "exit " + std::to_string(code);
  return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}
ExitStatus exited_with(int code) {
  return ExitStatus{true, code, 0};
}
ExitStatus killed_by(int signal) {
  return ExitStatus{false, 0, signal};
}

std::string SlaveModes::describe() const {
  auto on = [](bool b) { return b ? " on" : " off"; };
  return std::string("ICANON") + on(icanon) + ", ECHO" + on(echo) + ", ISIG" + on(isig);
}

// libvterm owns the screen and state objects, so freeing vt ends all three pointers. They are null
// until spawn(), which is why the screen accessors test them first.
struct PtyDriver::Emulator {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  ~Emulator() {
    if (vt) vterm_free(vt);
  }
};

// The screen layer's callbacks (libvterm 0.1.4 has eight of them; only the
// terminal properties and the bell matter here, the cells are read back on
// demand).
struct EmulatorCallbacks {
  static int settermprop(VTermProp prop, VTermValue* value, void* user) {
    auto* driver = static_cast<PtyDriver*>(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE:
        driver->cursor_visible_ = value->boolean != 0;
        break;
      case VTERM_PROP_CURSORSHAPE:
        driver->cursor_shape_ = static_cast<EmulatedCursorShape>(value->number);
        break;
      case VTERM_PROP_ALTSCREEN:
        // Only ever set: a program that switches back to the normal screen still counts as having
        // used the alternate one.
        if (value->boolean) driver->alt_screen_prop_seen_ = true;
        break;
      default:
        break;
    }
    return 1;
  }
  static int bell(void* user) {
    ++static_cast<PtyDriver*>(user)->bells_;
    return 1;
  }
  // Answers to the program's queries (cursor position, device attributes)
  // go back to it as a terminal's would.
  static void output(const char* bytes, size_t length, void* user) {
    static_cast<PtyDriver*>(user)->replies_.append(bytes, length);
  }
};

namespace {
// Filled by position, so the order has to match libvterm's struct. The library keeps a pointer to
// the table, which therefore has to outlive each driver.
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr,                          // damage
    nullptr,                          // moverect
    nullptr,                          // movecursor
    &EmulatorCallbacks::settermprop,  // settermprop
    &EmulatorCallbacks::bell,         // bell
    nullptr,                          // resize
    nullptr,                          // sb_pushline
    nullptr,                          // sb_popline
};
}  // namespace

PtyDriver::PtyDriver() : emu_(std::make_unique<Emulator>()) {}

PtyDriver::~PtyDriver() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    test_support::wait_for_exit(pid_);
  }
}

void PtyDriver::close_fds() {
  master_fd_.reset();
  slave_fd_.reset();
  stderr_fd_.reset();
}

bool PtyDriver::spawn(const SpawnOptions& options, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    close_fds();
    return false;
  };
  if (pid_ > 0 || options.argv.empty()) {
    errno = EINVAL;
    return fail("spawn");
  }
  rows_ = options.rows;
  cols_ = options.cols;

  emu_->vt = vterm_new(rows_, cols_);
  vterm_set_utf8(emu_->vt, 1);
  vterm_output_set_callback(emu_->vt, &EmulatorCallbacks::output, this);
  emu_->state = vterm_obtain_state(emu_->vt);
  emu_->screen = vterm_obtain_screen(emu_->vt);
  // Without a buffer for it the screen layer swallows the alternate-screen
  // property, and the switch would go unnoticed.
  vterm_screen_enable_altscreen(emu_->screen, 1);
  vterm_screen_set_callbacks(emu_->screen, &kScreenCallbacks, this);
  vterm_screen_reset(emu_->screen, 1);

  master_fd_.reset(posix_openpt(O_RDWR | O_NOCTTY));
  if (!master_fd_) return fail("posix_openpt");
  set_cloexec(master_fd_.get());
  if (grantpt(master_fd_.get()) != 0 || unlockpt(master_fd_.get()) != 0) {
    return fail("grantpt/unlockpt");
  }
  const char* name = ptsname(master_fd_.get());
  if (!name) return fail("ptsname");
  slave_name_ = name;
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows_);
  size.ws_col = static_cast<unsigned short>(cols_);
  if (ioctl(master_fd_.get(), TIOCSWINSZ, &size) != 0) return fail("TIOCSWINSZ");
  // Packet mode: the pty tells when the program empties its input.
  int packet_mode = 1;
  if (ioctl(master_fd_.get(), TIOCPKT, &packet_mode) != 0) return fail("TIOCPKT");
  // Held for the pty's whole life: see the header.
  slave_fd_.reset(::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave_fd_) return fail("open " + slave_name_);

  // The write end of the program's standard error, kept until the fork.
  UniqueFd stderr_writer;
  if (options.capture_stderr) {
    auto stderr_pipe = test_support::make_pipe();
    if (!stderr_pipe) return fail("pipe");
    stderr_fd_ = std::move(stderr_pipe->read);
    stderr_writer = std::move(stderr_pipe->write);
  }
  auto exec_pipe = test_support::make_pipe();  // the child reports a failed exec through it
  if (!exec_pipe) return fail("pipe");

  // Everything the child needs is built before the fork.
  std::vector<std::string> env_strings;
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    if (key == "TERM" || key == "LINES" || key == "COLUMNS") return true;
    return std::any_of(options.env.begin(), options.env.end(),
                       [&](const auto& kv) { return kv.first == key; });
  };
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) env_strings.emplace_back(*e);
  }
  env_strings.push_back("TERM=" + options.term);
  for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = options.argv;
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  const int slave = slave_fd_.get();
  const int stderr_target = stderr_writer ? stderr_writer.get() : slave;
  const int exec_report = exec_pipe->write.get();
  pid_t child = fork();
  if (child < 0) return fail("fork");
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(stderr_target, 2);
    // Every disposition at its default (SIGXFSZ and SIGPIPE included), as a
    // shell gives them to a program it starts, whatever the test inherited.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir && chdir(dir) != 0) {
      int err = errno;
      (void)!::write(exec_report, &err, sizeof err);
      _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    int err = errno;
    (void)!::write(exec_report, &err, sizeof err);
    _exit(127);
  }
  pid_ = child;
  exec_pipe->write.reset();
  stderr_writer.reset();
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(exec_pipe->read.get(), &child_errno, sizeof child_errno)) < 0 &&
         errno == EINTR) {
  }
  if (n > 0) {
    test_support::wait_for_exit(pid_);
    pid_ = -1;
    errno = child_errno;
    return fail("exec " + options.argv[0]);
  }
  fcntl(master_fd_.get(), F_SETFL, fcntl(master_fd_.get(), F_GETFL) | O_NONBLOCK);
  if (stderr_fd_) fcntl(stderr_fd_.get(), F_SETFL, fcntl(stderr_fd_.get(), F_GETFL) | O_NONBLOCK);
  // Readable at the program's end (without it, waits look every 20 ms).
  ended_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  return true;
}

void PtyDriver::feed(const char* bytes, std::size_t length) {
  log_.append(bytes, length);
  // The callbacks run inside this call, so replies_ may now hold answers to queries in these
  // bytes; the program may be waiting for them.
  vterm_input_write(emu_->vt, bytes, length);
  flush_replies();
}

void PtyDriver::flush_replies() {
  while (!replies_.empty() && master_fd_) {
    ssize_t n = ::write(master_fd_.get(), replies_.data(), replies_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // full: the rest goes with the next pump
    replies_.erase(0, static_cast<std::size_t>(n));
  }
}

bool PtyDriver::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!master_fd_) return false;
    ssize_t n = ::write(master_fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full pty is no failure: pump() takes the program's output so that it can get back to
    // reading, and the write is tried again unless nothing came and the program has ended.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The program is not reading; it may be blocked writing to us.
      if (!pump(20ms) && !running()) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool PtyDriver::press(Key key) {
  static constexpr VTermKey kSimple[] = {
      VTERM_KEY_ENTER, VTERM_KEY_TAB,  VTERM_KEY_BACKSPACE, VTERM_KEY_ESCAPE,   VTERM_KEY_UP,
      VTERM_KEY_DOWN,  VTERM_KEY_LEFT, VTERM_KEY_RIGHT,     VTERM_KEY_INS,      VTERM_KEY_DEL,
      VTERM_KEY_HOME,  VTERM_KEY_END,  VTERM_KEY_PAGEUP,    VTERM_KEY_PAGEDOWN,
  };
  const auto index = static_cast<std::size_t>(key);
  // The table is indexed by the key's number, so its order must follow the Key enum. Numbers past
  // its 14 entries are function keys: 14 gives 14 - 14 + 1, F1, and 15 gives F2.
  const int code = index < std::size(kSimple)
                       ? kSimple[index]
                       : VTERM_KEY_FUNCTION(static_cast<int>(index - std::size(kSimple)) + 1);
  // The emulator hands the key's bytes to the output callback, behind any
  // answers still waiting to go back.
  vterm_keyboard_key(emu_->vt, static_cast<VTermKey>(code), VTERM_MOD_NONE);
  std::string bytes;
  // Emptying replies_ first keeps a flush inside write() from sending the same bytes a second
  // time.
  bytes.swap(replies_);
  return write(bytes);
}

bool PtyDriver::pump(std::chrono::milliseconds timeout) {
  if (!master_fd_) return false;
  flush_replies();
  pollfd fds[2] = {{master_fd_.get(), POLLIN, 0}, {stderr_fd_.get(), POLLIN, 0}};
  nfds_t count = stderr_fd_ ? 2 : 1;
  int ready;
  while ((ready = poll(fds, count, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return false;
  bool any = false;
  std::size_t got = 0;
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    std::string chunk;
    ssize_t n;
    while ((n = read_packet(
                master_fd_.get(), 4096, &input_flushes_,
                [&](const char* bytes, std::size_t length) { chunk.append(bytes, length); })) > 0 ||
           (n < 0 && errno == EINTR)) {
      any = true;  // a status packet is news too
    }
    if (!chunk.empty()) feed(chunk.data(), chunk.size());
  }
  if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
    if (!drain(stderr_fd_.get(), stderr_text_, &got)) {
      stderr_fd_.reset();  // the program closed it, or ended
    }
    any = any || got > 0;
  }
  return any;
}

bool PtyDriver::pump_to(std::size_t total, std::chrono::milliseconds timeout) {
  if (!master_fd_) return false;
  const auto deadline = Clock::now() + timeout;
  while (log_.size() < total) {
    flush_replies();
    pollfd fd{master_fd_.get(), POLLIN, 0};
    int ready;
    while ((ready = poll(&fd, 1, remaining_ms(deadline))) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;
    const ssize_t n =
        read_packet(master_fd_.get(), total - log_.size(), &input_flushes_,
                    [&](const char* bytes, std::size_t length) { feed(bytes, length); });
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      return false;  // the slave side is gone
    }
  }
  return true;
}

bool PtyDriver::wait_until(const std::function<bool(const PtyDriver&)>& predicate,
                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pump(0ms);
    if (predicate(*this)) return true;
    int left = remaining_ms(deadline);
    if (left == 0) return false;
    if (!running()) {
      // Nothing more can come once the output is drained.
      if (!pump(0ms)) return predicate(*this);
      continue;
    }
    // Short slices so that a program's exit is noticed (its last output may
    // already be in; no more will wake the poll).
    pump(std::chrono::milliseconds(std::min(left, 50)));
    // The exit is noted here as well as in wait_exit(), since a child can be reaped once only;
    // status_ keeps the result for both.
    if (pid_ > 0 && !status_) {
      int status = 0;
      if (reap(&status) == pid_) {
        status_ =
            WIFEXITED(status) ? exited_with(WEXITSTATUS(status)) : killed_by(WTERMSIG(status));
      }
    }
  }
}

bool PtyDriver::wait_for_text(int row, int col, std::string_view text,
                              std::chrono::milliseconds timeout) {
  const int length = static_cast<int>(text.size());
  return wait_until([&](const PtyDriver& d) { return d.text_at(row, col, length) == text; },
                    timeout);
}

pid_t PtyDriver::reap(int* status) {
  rusage usage{};
  // wait4() reaps as waitpid() does and also reports resource use, which cannot be asked for
  // later. WNOHANG makes it return 0 while the program still runs.
  const pid_t r = wait4(pid_, status, WNOHANG, &usage);
  if (r == pid_) peak_rss_kb_ = usage.ru_maxrss;
  return r;
}

void PtyDriver::note_end() {
  if (pid_ <= 0 || status_) return;
  int status = 0;
  if (reap(&status) == pid_) {
    status_ = WIFEXITED(status) ? exited_with(WEXITSTATUS(status)) : killed_by(WTERMSIG(status));
  }
}

bool PtyDriver::pump_until_end_or(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    note_end();
    if (status_ || done()) return true;
    const int left = remaining_ms(deadline);
    if (left == 0) return false;
    pollfd fds[3] = {
        {master_fd_.get(), POLLIN, 0}, {stderr_fd_.get(), POLLIN, 0}, {ended_fd_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, ended_fd_ ? left : std::min(left, 20));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (fds[0].revents != 0 || fds[1].revents != 0)) pump(0ms);
  }
}

std::optional<ExitStatus> PtyDriver::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!pump_until_end_or([] { return false; }, Clock::now() + timeout) || !status_) {
    return std::nullopt;
  }
  // The slave side stays open (held by the driver), so the program's last
  // output is still in the pty: take all of it.
  while (pump(0ms)) {
  }
  return status_;
}

bool PtyDriver::kill(int sig) {
  // running() has to hold first: after a failed exec pid_ is -1, which ::kill takes as every
  // process it may signal.
  return running() && ::kill(pid_, sig) == 0;
}

std::optional<ExitStatus> PtyDriver::press_until_exit(std::string_view key,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t flushes = input_flushes_;
    if (!status_ && !write(key) && !running()) return wait_exit(0ms);
    // The program ends, or empties its input (the key may have gone with
    // it): then the key again.
    if (!pump_until_end_or([&] { return input_flushes_ != flushes; }, deadline)) {
      return std::nullopt;
    }
    if (status_) return wait_exit(0ms);
  }
}

std::optional<SlaveModes> PtyDriver::slave_modes() const {
  // The driver's own slave descriptor answers, so the modes can still be read after the program
  // ended, which shows how it left the terminal.
  if (!slave_fd_) return std::nullopt;
  termios modes{};
  if (tcgetattr(slave_fd_.get(), &modes) != 0) return std::nullopt;
  return SlaveModes{(modes.c_lflag & ICANON) != 0, (modes.c_lflag & ECHO) != 0,
                    (modes.c_lflag & ISIG) != 0};
}

std::string PtyDriver::cell(int row, int col) const {
  // Rows and columns count from 1. A place outside the screen gives an empty string, a blank cell
  // a space.
  if (!emu_->screen || row < 1 || row > rows_ || col < 1 || col > cols_) return "";
  VTermScreenCell c{};
  VTermPos pos{row - 1, col - 1};
  // The value -1 marks the right half of a double-width character. It reads as a space, so such a
  // character in column 3 gives itself there and a space for column 4.
  if (!vterm_screen_get_cell(emu_->screen, pos, &c) || c.chars[0] == 0 ||
      c.chars[0] == static_cast<uint32_t>(-1)) {
    return " ";
  }
  std::string out;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) out += utf8(c.chars[i]);
  return out;
}

std::string PtyDriver::text_at(int row, int col, int length) const {
  std::string out;
  for (int c = col; c < col + length && c <= cols_; ++c) out += cell(row, c);
  return out;
}

std::string PtyDriver::row_cells(int row) const {
  return text_at(row, 1, cols_);
}

std::string PtyDriver::row_text(int row) const {
  return rtrim(row_cells(row));
}

std::string PtyDriver::screen_text() const {
  std::string out;
  // Blank rows are kept as empty lines, so row r is line r of the text: 25 rows give 24 line
  // breaks.
  for (int r = 1; r <= rows_; ++r) {
    out += row_text(r);
    if (r < rows_) out += '\n';
  }
  return out;
}

int PtyDriver::cursor_row() const {
  VTermPos pos{};
  if (emu_->state) vterm_state_get_cursorpos(emu_->state, &pos);
  return pos.row + 1;
}

int PtyDriver::cursor_col() const {
  VTermPos pos{};
  if (emu_->state) vterm_state_get_cursorpos(emu_->state, &pos);
  return pos.col + 1;
}

bool PtyDriver::alt_screen_used() const {
  // log_ holds the output in one piece, so a sequence split between two reads is still found.
  return alt_screen_prop_seen_ || log_.find("\x1b[?1049h") != std::string::npos ||
         log_.find("\x1b[?1047h") != std::string::npos ||
         log_.find("\x1b[?47h") != std::string::npos;
}

std::string PtyDriver::dump() const {
  std::ostringstream out;
  out << "screen " << rows_ << "x" << cols_ << ":\n";
  for (int r = 1; r <= rows_; ++r) {
    // Rows 1 to 9 get a leading space so that their bars line up with those of two-digit rows.
    out << (r < 10 ? " " : "") << r << "|" << row_text(r) << "\n";
  }
  out << "cursor (" << cursor_row() << "," << cursor_col() << ") "
      << (cursor_visible_ ? "visible" : "hidden") << ", shape " << static_cast<int>(cursor_shape_)
      << "; bells " << bells_ << "; alternate screen " << (alt_screen_used() ? "used" : "unused")
      << "; " << log_.size() << " bytes of output";
  if (status_) out << "; ended: " << status_->describe();
  if (!stderr_text_.empty()) out << "\nstderr: " << stderr_text_;
  return out.str();
}

}  // namespace kestravo::e2e
