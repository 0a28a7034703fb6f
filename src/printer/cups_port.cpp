// The print-queue port (cups:QUEUE): the job goes to `lp -d QUEUE -o raw` on
// its standard input. What it reports and why is described in network_ports.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "printer/network_ports.h"

extern char** environ;

namespace kestravo {

namespace {

using Clock = std::chrono::steady_clock;

// The most of lp's error output that is read for the message.
constexpr std::size_t kMessageLimit = 4096;

bool valid_queue_name(std::string_view queue) {
  return !queue.empty() && std::all_of(queue.begin(), queue.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// write(2) that reports a reader that went away as EPIPE instead of the
// SIGPIPE that would end the program: the signal is blocked for the call and
// a SIGPIPE that the call raised is taken back before it is unblocked.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return n;
}

// The first non-empty line of text, without control characters, shortened
// to fit one line of a terminal report.
std::string first_line(std::string_view text) {
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      if (!line.empty()) break;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b < ' ' || b == 127) continue;
    line.push_back(c);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.size() > 200) line.resize(200);
  return line;
}

class CupsPort : public Port {
 public:
  CupsPort(std::string_view queue, const PortSettings& settings)
      : queue_(queue), timeout_ms_(static_cast<int>(settings.deadline.count())) {}
  ~CupsPort() override { close(); }

  std::optional<ErrorCode> open() override;
  bool is_open() const override { return input_ >= 0; }
  WriteResult write(std::string_view bytes) override;
  void close() override;
  std::string final_problem() const override { return problem_; }

 private:
  // Closes lp's input, waits for it to end and keeps its complaint if it
  // failed.
  void finish_job();
  std::string lp_name() const { return "lp -d " + queue_; }

  std::string queue_;
  pid_t child_ = -1;
  int input_ = -1;     // the pipe to lp's standard input
  int messages_ = -1;  // an anonymous file that takes lp's standard error
  int timeout_ms_;
  std::string problem_;
};

std::optional<ErrorCode> CupsPort::open() {
  if (input_ >= 0) return std::nullopt;
  if (!valid_queue_name(queue_)) {
    problem_ = "cups: '" + queue_ + "' is not a valid queue name";
    return ErrorCode::kDeviceUnavailable;
  }

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
    problem_ = lp_name() + ": cannot make a pipe: " + std::strerror(errno);
    return ErrorCode::kDeviceUnavailable;
  }
  messages_ = memfd_create("lp-messages", MFD_CLOEXEC);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, pipe_ends[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (messages_ >= 0) {
    posix_spawn_file_actions_adddup2(&files, messages_, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // lp starts with every signal at its default and none blocked, whatever
  // the terminal code set up for this program.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = "lp", d = "-d", o = "-o", raw = "raw";
  char* argv[] = {program.data(), d.data(), queue_.data(), o.data(), raw.data(), nullptr};
  const int spawned = posix_spawnp(&child_, "lp", &files, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_ends[0]);

  if (spawned != 0) {
    ::close(pipe_ends[1]);
    if (messages_ >= 0) ::close(messages_);
    messages_ = -1;
    child_ = -1;
    problem_ = lp_name() + ": cannot be started: " + std::strerror(spawned);
    return ErrorCode::kDeviceUnavailable;
  }
  input_ = pipe_ends[1];
  fcntl(input_, F_SETFL, fcntl(input_, F_GETFL) | O_NONBLOCK);
  problem_.clear();
  return std::nullopt;
}

WriteResult CupsPort::write(std::string_view bytes) {
  WriteResult result;
  if (input_ < 0) {
    if (const std::optional<ErrorCode> fault = open()) {
      result.fault = fault;
      return result;
    }
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  while (result.accepted < bytes.size()) {
    const ssize_t n = write_without_sigpipe(input_, bytes.data() + result.accepted,
                                            bytes.size() - result.accepted);
    if (n > 0) {
      result.accepted += static_cast<std::size_t>(n);
      deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // lp is still there but reads nothing; the job stays open.
        result.fault = ErrorCode::kDeviceTimeout;
        problem_ = lp_name() + ": took no byte for " + std::to_string(timeout_ms_) + " ms";
        return result;
      }
      pollfd p{input_, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left));
      continue;
    }
    // lp has gone (EPIPE) or the pipe failed: this job is over. What went
    // into the pipe went to lp; a retry starts a new job with the rest.
    const int error = errno;
    finish_job();
    if (problem_.empty()) problem_ = lp_name() + ": stopped reading the job";
    result.fault = error == EPIPE ? ErrorCode::kDeviceUnavailable : ErrorCode::kDeviceIoError;
    return result;
  }
  problem_.clear();
  return result;
}

void CupsPort::finish_job() {
  ::close(input_);
  input_ = -1;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  child_ = -1;

  std::string said;
  if (messages_ >= 0) {
    said.resize(kMessageLimit);
    const ssize_t n = pread(messages_, said.data(), said.size(), 0);
    said.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(messages_);
    messages_ = -1;
  }
  const std::string line = first_line(said);
  if (waited < 0) {
    problem_ = lp_name() + ": lost track of lp: " + std::strerror(errno);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    problem_ = lp_name() + ": " +
               (line.empty() ? "exit status " + std::to_string(WEXITSTATUS(status)) : line);
  } else if (WIFSIGNALED(status)) {
    problem_ =
        lp_name() + ": " +
        (line.empty() ? std::string("ended by signal ") + strsignal(WTERMSIG(status)) : line);
  }
}

void CupsPort::close() {
  if (input_ < 0) return;
  finish_job();
}

}  // namespace

std::unique_ptr<Port> make_cups_port(std::string_view queue, const PortSettings& settings) {
  return std::make_unique<CupsPort>(queue, settings);
}

}  // namespace kestravo
