// The print-queue port (cups:QUEUE): the job goes to `lp -d QUEUE -o raw` on
// its standard input. What it reports and why is described in network_ports.h.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/child_stop.h"
#include "base/fd_wait.h"
#include "base/unique_fd.h"
#include "printer/network_ports.h"
#include "printer/report_text.h"

extern char** environ;

namespace kestravo {

namespace {

using std::chrono::milliseconds;

// The most of lp's standard error that is kept: its last bytes.
constexpr std::size_t kMessageKeep = 4096;
// How often the end of a job looks at the pipe to see whether lp reads on.
constexpr milliseconds kDrainCheck{20};
// How long lp may take to end after SIGTERM before it gets SIGKILL, and then
// how long it may take to go.
constexpr milliseconds kStopBound{500};
// Without a pidfd (an old kernel), the end of lp is looked for this often.
constexpr milliseconds kExitCheck{10};

bool valid_queue_name(std::string_view queue) {
  // A leading '-' would make the name an option of lp.
  return !queue.empty() && queue.front() != '-' &&
         std::all_of(queue.begin(), queue.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
         });
}

// The last non-empty line of text.
std::string_view last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  const std::size_t start = text.find_last_of('\n');
  return start == std::string_view::npos ? text : text.substr(start + 1);
}

// How lp ended.
struct LpEnd {
  bool ended = false;      // false: it did not end in time and was stopped
  bool succeeded = false;  // exit status 0
  std::string how;         // "exit status 3", "ended by signal Segmentation fault"
};

class CupsPort final : public Port {
 public:
  CupsPort(std::string_view queue, const PortSettings& settings)
      : queue_(queue), deadline_(settings.deadline) {}
  ~CupsPort() override { close(); }

  std::optional<ErrorCode> open() override;
  bool is_open() const override { return static_cast<bool>(input_); }
  WriteResult write(std::string_view bytes) override;
  std::optional<ErrorCode> finish() override;
  void close() override;
  std::string final_problem() const override { return problem_; }

 private:
  enum class SendEnd { kDone, kStalled, kGone };
  // Hands data from *sent on to the pipe, keeping a copy in job_, until all
  // of it is in, lp takes nothing for the deadline, or lp is gone.
  SendEnd send(std::string_view data, std::size_t* sent);
  // Sends owed_ and then `bytes`; the result counts only `bytes`.
  WriteResult send_owed_then(std::string_view bytes);
  // Waits until `until`, lp's end, output of lp, or (with for_room) room in
  // the pipe, whichever comes first; keeps what lp wrote on standard error.
  void wait(Clock::time_point until, bool for_room);
  void read_messages();
  bool lp_ended() const;
  // Waits until lp has ended, at most until `until`; true when it has.
  bool wait_for_end(Clock::time_point until);
  // Reaps lp, which has ended.
  LpEnd reap();
  // Stops lp (SIGTERM, then SIGKILL) before its input is closed, so that it
  // submits nothing, and reaps it.
  LpEnd stop_lp();
  // The job is over after lp went away, `handed` bytes of the caller's write
  // into it: works out what lp did not take and keeps it for the next job.
  // Returns how many of the `handed` bytes count as taken.
  std::size_t end_failed_job(std::size_t handed, std::string_view unsent_owed);
  // Leaves the job: the pipe, the pidfd and the stderr pipe are closed.
  void drop_job();
  void set_problem(const std::string& what) { problem_ = lp_name() + ": " + what; }
  std::string lp_name() const { return "lp -d " + printable_for_report(queue_); }
  std::string lp_said() const { return printable_for_report(last_line(said_)); }

  std::string queue_;
  milliseconds deadline_;
  pid_t lp_ = -1;
  UniqueFd input_;       // the pipe to lp's standard input, non-blocking
  UniqueFd messages_;    // the pipe from lp's standard error, non-blocking
  UniqueFd exit_watch_;  // lp's pidfd: readable once lp has ended
  // Every byte handed to this lp: a failed lp submits nothing, so its whole
  // job goes to the next one.
  std::string job_;
  // Bytes of earlier writes that a failed lp did not take; sent first to the
  // next lp.
  std::string owed_;
  std::string said_;  // the last kMessageKeep bytes lp wrote on standard error
  std::string problem_;
};

std::optional<ErrorCode> CupsPort::open() {
  if (input_) return std::nullopt;
  if (!valid_queue_name(queue_)) {
    problem_ = "cups: '" + printable_for_report(queue_) + "' is not a valid queue name";
    return ErrorCode::kDeviceUnavailable;
  }

  int input_ends[2];
  int message_ends[2];
  if (pipe2(input_ends, O_CLOEXEC) != 0) {
    set_problem(std::string("cannot make a pipe: ") + std::strerror(errno));
    return ErrorCode::kDeviceUnavailable;
  }
  UniqueFd input_read(input_ends[0]);
  UniqueFd input_write(input_ends[1]);
  if (pipe2(message_ends, O_CLOEXEC) != 0) {
    set_problem(std::string("cannot make a pipe: ") + std::strerror(errno));
    return ErrorCode::kDeviceUnavailable;
  }
  UniqueFd message_read(message_ends[0]);
  UniqueFd message_write(message_ends[1]);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, input_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files, message_write.get(), STDERR_FILENO);
  // lp starts with every signal at its default and none blocked, whatever
  // this program set up: it ignores SIGPIPE, and an ignored signal stays
  // ignored across exec.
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
  // No fatal signal between the start of lp and its registration, or lp
  // would outlive the program unregistered.
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &all, &old_mask);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, "lp", &files, &attributes, argv, environ);
  if (spawned == 0) register_child_to_stop(child);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);

  if (spawned != 0) {
    set_problem(std::string("cannot be started: ") + std::strerror(spawned));
    return ErrorCode::kDeviceUnavailable;
  }
  lp_ = child;
  // -1 on an old kernel: lp's end is then looked for in steps. (The system
  // call, as the C library's header lacks C linkage here.)
  exit_watch_.reset(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  input_ = std::move(input_write);
  messages_ = std::move(message_read);
  fcntl(input_.get(), F_SETFL, fcntl(input_.get(), F_GETFL) | O_NONBLOCK);
  fcntl(messages_.get(), F_SETFL, fcntl(messages_.get(), F_GETFL) | O_NONBLOCK);
  job_.clear();
  said_.clear();
  problem_.clear();
  return std::nullopt;
}

void CupsPort::read_messages() {
  std::array<char, 65536> buffer;
  // Bounded, so that a writer that never pauses cannot keep the port here.
  for (int reads = 0; messages_ && reads < 64; ++reads) {
    const ssize_t n = ::read(messages_.get(), buffer.data(), buffer.size());
    if (n > 0) {
      said_.append(buffer.data(), static_cast<std::size_t>(n));
      if (said_.size() > kMessageKeep) said_.erase(0, said_.size() - kMessageKeep);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    messages_.reset();  // the end of lp's error output, or a broken pipe
  }
}

bool CupsPort::lp_ended() const {
  if (lp_ <= 0) return true;
  siginfo_t info{};
  // WNOWAIT: looked at, not reaped, so that the pid stays lp's.
  if (waitid(P_PID, static_cast<id_t>(lp_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid != 0;
}

void CupsPort::wait(Clock::time_point until, bool for_room) {
  if (!exit_watch_) until = std::min(until, Clock::now() + kExitCheck);
  std::array<pollfd, 3> fds = {pollfd{for_room ? input_.get() : -1, POLLOUT, 0},
                               pollfd{messages_.get(), POLLIN, 0},
                               pollfd{exit_watch_.get(), POLLIN, 0}};
  wait_for_any(fds, until);
  if (fds[1].revents != 0) read_messages();
}

bool CupsPort::wait_for_end(Clock::time_point until) {
  for (;;) {
    if (lp_ended()) return true;
    if (Clock::now() >= until) return false;
    wait(until, false);
  }
}

LpEnd CupsPort::reap() {
  LpEnd end;
  clear_child_to_stop();
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(lp_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  lp_ = -1;
  exit_watch_.reset();
  read_messages();
  end.ended = true;
  if (waited < 0) {
    end.how = std::string("lost track of lp: ") + std::strerror(errno);
  } else if (WIFEXITED(status)) {
    end.succeeded = WEXITSTATUS(status) == 0;
    end.how = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    end.how = std::string("ended by signal ") + strsignal(WTERMSIG(status));
  }
  return end;
}

LpEnd CupsPort::stop_lp() {
  if (lp_ <= 0) return {};
  if (!lp_ended()) {
    ::kill(lp_, SIGTERM);
    if (!wait_for_end(Clock::now() + kStopBound)) {
      ::kill(lp_, SIGKILL);
      if (!wait_for_end(Clock::now() + kStopBound)) {
        // Stuck in the kernel: it cannot act on its input any more, and the
        // system reaps it once this program ends.
        clear_child_to_stop();
        lp_ = -1;
        exit_watch_.reset();
        return {};
      }
    }
  }
  LpEnd end = reap();
  end.ended = false;
  end.succeeded = false;
  return end;
}

void CupsPort::drop_job() {
  input_.reset();
  exit_watch_.reset();
  messages_.reset();
  job_.clear();
}

CupsPort::SendEnd CupsPort::send(std::string_view data, std::size_t* sent) {
  Clock::time_point deadline = Clock::now() + deadline_;
  while (*sent < data.size()) {
    const ssize_t n = ::write(input_.get(), data.data() + *sent, data.size() - *sent);
    if (n > 0) {
      job_.append(data.data() + *sent, static_cast<std::size_t>(n));
      *sent += static_cast<std::size_t>(n);
      deadline = Clock::now() + deadline_;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (Clock::now() >= deadline) return SendEnd::kStalled;
      wait(deadline, true);
      // lp ended with its input full: it will read no more (a process it
      // left behind may hold the pipe, so no EPIPE may come).
      if (lp_ended()) return SendEnd::kGone;
      continue;
    }
    return SendEnd::kGone;  // EPIPE: lp closed its input; any other error ends the job too
  }
  return SendEnd::kDone;
}

std::size_t CupsPort::end_failed_job(std::size_t handed, std::string_view unsent_owed) {
  // Bytes still in the pipe were never taken: FIONREAD sees them as long as
  // this end is open.
  int unread = 0;
  if (ioctl(input_.get(), FIONREAD, &unread) != 0 || unread < 0) unread = 0;
  LpEnd end;
  if (wait_for_end(Clock::now() + deadline_)) {
    end = reap();
  } else {
    end = stop_lp();
    end.how = "stopped reading, did not end and was stopped";
  }
  // lp that ended well submitted what it read; one that failed, or that had
  // to be stopped, submitted nothing.
  const std::size_t lost_count =
      end.succeeded ? std::min(static_cast<std::size_t>(unread), job_.size()) : job_.size();
  const std::size_t lost_here = std::min(lost_count, handed);
  owed_ = job_.substr(job_.size() - lost_count, lost_count - lost_here);
  owed_.append(unsent_owed);
  const std::string said = lp_said();
  if (end.succeeded) {
    set_problem("lp ended with " + std::to_string(lost_count) + " bytes of the job not taken");
  } else {
    set_problem("the job was not submitted: " + (said.empty() ? "lp " + end.how : said));
  }
  drop_job();
  return handed - lost_here;
}

WriteResult CupsPort::send_owed_then(std::string_view bytes) {
  WriteResult result;
  std::size_t owed_sent = 0;
  SendEnd end = owed_.empty() ? SendEnd::kDone : send(owed_, &owed_sent);
  if (end == SendEnd::kDone) owed_.clear();
  std::size_t sent = 0;
  if (end == SendEnd::kDone) end = send(bytes, &sent);
  switch (end) {
    case SendEnd::kDone:
      result.accepted = sent;
      problem_.clear();
      break;
    case SendEnd::kStalled:
      // lp is still there but reads nothing; the job stays open.
      owed_.erase(0, owed_sent);
      result.accepted = sent;
      result.fault = ErrorCode::kDeviceTimeout;
      set_problem("lp took no byte for " + std::to_string(deadline_.count()) + " ms");
      break;
    case SendEnd::kGone: {
      const std::string unsent_owed = owed_.substr(std::min(owed_sent, owed_.size()));
      result.accepted = end_failed_job(sent, unsent_owed);
      result.fault = ErrorCode::kDeviceUnavailable;
      break;
    }
  }
  return result;
}

WriteResult CupsPort::write(std::string_view bytes) {
  if (!input_) {
    if (const std::optional<ErrorCode> fault = open()) return {0, fault};
  }
  return send_owed_then(bytes);
}

std::optional<ErrorCode> CupsPort::finish() {
  if (!input_) {
    if (owed_.empty()) return std::nullopt;  // nothing printed, or all of it submitted
    if (const std::optional<ErrorCode> fault = open()) return fault;
  }
  if (const WriteResult sent = send_owed_then({}); sent.fault) return sent.fault;

  // lp reads the rest of the pipe: it must empty it, making progress within
  // each deadline, or end.
  int unread = 0;
  Clock::time_point deadline = Clock::now() + deadline_;
  for (;;) {
    int now_unread = 0;
    if (ioctl(input_.get(), FIONREAD, &now_unread) != 0) now_unread = 0;
    if (now_unread == 0) break;
    if (lp_ended()) {
      end_failed_job(0, {});
      return ErrorCode::kDeviceUnavailable;
    }
    if (now_unread < unread) deadline = Clock::now() + deadline_;
    unread = now_unread;
    if (Clock::now() >= deadline) {
      // As when a write stalls: the job stays open for the retry.
      set_problem("lp took no byte for " + std::to_string(deadline_.count()) + " ms");
      return ErrorCode::kDeviceTimeout;
    }
    wait(std::min(deadline, Clock::now() + kDrainCheck), false);
  }

  // lp has every byte: the end of its input makes it submit the job.
  input_.reset();
  LpEnd end;
  if (wait_for_end(Clock::now() + deadline_)) {
    end = reap();
  } else {
    end = stop_lp();
  }
  messages_.reset();
  if (end.succeeded) {
    job_.clear();
    problem_.clear();
    return std::nullopt;
  }
  // Nothing was submitted: the retry hands the whole job to a new lp.
  owed_ = std::exchange(job_, {});
  const std::string said = lp_said();
  if (!end.ended) {
    set_problem("the job was not submitted: lp did not end within " +
                std::to_string(deadline_.count()) + " ms after its input ended, and was stopped");
    return ErrorCode::kDeviceTimeout;
  }
  set_problem("the job was not submitted: " + (said.empty() ? "lp " + end.how : said));
  return ErrorCode::kDeviceUnavailable;
}

void CupsPort::close() {
  if (!input_) return;
  // A job left before its end (ESC at the error trap, the program ending on
  // a fault): lp is stopped while its input is still open, so it never sees
  // the end of the input and submits nothing.
  stop_lp();
  if (!job_.empty()) set_problem("the job was not submitted: it was left before its end");
  drop_job();
}

}  // namespace

std::unique_ptr<Port> make_cups_port(std::string_view queue, const PortSettings& settings) {
  return std::make_unique<CupsPort>(queue, settings);
}

}  // namespace kestravo
