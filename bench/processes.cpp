/*
 * Starts child processes and measures them, and watches processes that are left for someone else
 * to reap. run_child does a whole run by itself: it spawns, waits, reaps, and turns the kernel's
 * resource usage and exit status into a ChildRun. The watching functions must not reap, so
 * has_ended and wait_ended only peek at the state, and cpu_time reads /proc through read_file.
 * Failures come back in the return value, with a message where the result has room for one.
 */
#include "processes.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include "support/child_process.h"

extern char** environ;

namespace kestravo::bench {

double to_ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts its own copy, so the caller's order is kept. An even count averages the two middle values:
// 9, 1, 4, 2 gives (2 + 4) / 2 = 3. An empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Session::Session() : ProgramRun(KESTRAVO_BINARY) {}

bool Session::start(std::vector<std::string> argv, std::string* error,
                    std::vector<std::pair<std::string, std::string>> env) {
  Start how;
  how.argv = std::move(argv);
  how.env = std::move(env);
  return ProgramRun::start(how, error);
}

bool wait_ended(pid_t pid, std::chrono::milliseconds timeout) {
  if (const std::optional<bool> ended = test_support::watch_for_end(pid, timeout)) return *ended;
  // No pidfd: look every 100 microseconds instead.
  const auto deadline = Clock::now() + timeout;
  // The process is looked at before the clock, so one that has already ended counts as ended even
  // with a timeout of zero.
  while (!has_ended(pid)) {
    if (Clock::now() >= deadline) return false;
    usleep(100);
  }
  return true;
}

bool has_ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child waitable for the driver.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  // With WNOHANG, waitid also succeeds while the child is still running and then leaves si_pid at
  // 0, so success alone proves nothing. A failed call above, as for a child already reaped, counts
  // as ended.
  return info.si_pid == pid;
}

std::optional<CpuTime> cpu_time(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::optional<std::string> stat = read_file(dir + "/stat");
  if (!stat) return std::nullopt;
  // The fields after the command name, which is in parentheses and may hold
  // blanks: state is field 3, utime field 14 and stime field 15.
  const std::size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(paren + 1));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                             std::istream_iterator<std::string>()};
  // f[0] is field 3, so field n is f[n - 3]: utime is f[11] and stime f[12], which takes 13
  // entries.
  if (f.size() < 13) return std::nullopt;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const long long ticks = std::stoll(f[11]) + std::stoll(f[12]);
  CpuTime t;
  // Multiplying first keeps fractions of a second: 7 ticks at 100 a second become 70,000,000 ns.
  t.ticks_time = std::chrono::nanoseconds(ticks * 1'000'000'000LL / ticks_per_second);
  // schedstat: time on a CPU (ns), time waiting for one (ns), timeslices.
  if (const std::optional<std::string> sched = read_file(dir + "/schedstat")) {
    std::istringstream in(*sched);
    long long run_ns = 0;
    // Without a readable number has_run_time stays false, which tells an unknown time from a zero
    // one.
    if (in >> run_ns) {
      t.run_time = std::chrono::nanoseconds(run_ns);
      t.has_run_time = true;
    }
  }
  return t;
}

int usable_cpus() {
  cpu_set_t allowed;
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

// Blocks until the child ends, with no time limit. argv must not be empty, and argv[0] must be a
// path, since posix_spawn does not search PATH.
ChildRun run_child(const std::vector<std::string>& argv, int cpus) {
  ChildRun result;
  // A child inherits the affinity of the thread that spawns it: narrowed
  // for the spawn, then put back.
  cpu_set_t saved;
  bool narrowed = false;
  if (cpus > 0 && sched_getaffinity(0, sizeof saved, &saved) == 0 && CPU_COUNT(&saved) > cpus) {
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    // Takes the lowest-numbered allowed CPUs: from 2, 3 and 5 with cpus = 2, the child gets 2 and
    // 3.
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &saved)) {
        CPU_SET(cpu, &chosen);
        ++taken;
      }
    }
    narrowed = sched_setaffinity(0, sizeof chosen, &chosen) == 0;
  }
  std::vector<std::string> strings = argv;
  std::vector<char*> args;
  // The pointers lead into strings, which must stay alive and unchanged until the spawn.
  for (std::string& s : strings) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Restored before the error return, so a failed spawn does not leave this thread narrowed.
  if (narrowed) sched_setaffinity(0, sizeof saved, &saved);
  if (rc != 0) {
    result.problem = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  int status = 0;
  rusage usage{};
  // A signal can interrupt the wait, which is then repeated; status and usage are valid only once
  // it succeeds.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.wall_ms = to_ms(Clock::now() - start);
  result.peak_rss_kb = usage.ru_maxrss;
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  result.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!result.ok) {
    result.problem = argv[0] + " failed (" +
                     (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status))) +
                     ")";
  }
  return result;
}

std::string find_program(const std::vector<std::string>& names) {
  const char* path = getenv("PATH");
  // The order of names outranks the order of directories: the first name in the last directory
  // beats the second name in the first.
  for (const std::string& name : names) {
    if (name.find('/') != std::string::npos) {
      if (access(name.c_str(), X_OK) == 0) return name;
      continue;
    }
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      // An empty PATH entry means the current directory.
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads to the end instead of asking for the size, because /proc files report a size of 0. An
  // empty file gives an empty string, not nullopt.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace kestravo::bench
