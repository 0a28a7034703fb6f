/*
 * Starts child processes, waits for them and probes loopback TCP ports. A pid from spawn_quiet
 * stays the caller's to reap: watch_for_end and ended_within only observe the end, and
 * wait_for_exit collects the status. run_command does the whole cycle itself, from spawn through
 * wait to reading back the captured output.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "support/temp_folder.h"

extern char** environ;

namespace kestravo::test_support {

std::optional<Pipe> make_pipe(int flags) {
  int ends[2];
  if (::pipe2(ends, flags) != 0) return std::nullopt;
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::optional<int> wait_for_exit(pid_t pid) {
  // waitpid takes 0 and negative values as groups of children, so the -1 of a failed spawn_quiet
  // must not reach it.
  if (pid <= 0) return std::nullopt;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    // A signal only interrupts the wait, so it is retried; other errors, such as a child already
    // reaped, give nullopt.
    if (errno != EINTR) return std::nullopt;
  }
}

std::optional<bool> watch_for_end(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd turns readable when the process ends, which lets poll wait with a timeout and leaves
  // the exit status to be collected.
  const UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!watch) return std::nullopt;
  pollfd entry{watch.get(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&entry, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  return ready == 1;
}

// Returns the pid, or -1 when the spawn fails. `args` needs at least the program name; stdin is
// inherited.
pid_t spawn_quiet(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                  const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  for (const std::string& entry : extra_env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const char* out = log.empty() ? "/dev/null" : log.c_str();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams open the same file separately. O_APPEND puts each write at the end, so they don't
  // overwrite each other or what an existing log holds.
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = 0;
  const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? pid : -1;
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // The address has port 0, so bind lets the kernel pick a free one and getsockname reads it back.
  // On failure the result stays 0.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // Closing gives the port up so that another socket can bind it; nothing reserves it from here
  // on.
  if (fd >= 0) ::close(fd);
  return port;
}

bool loopback_listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return up;
}

// False means either still running at the timeout or that the process could not be watched.
bool ended_within(pid_t pid, std::chrono::milliseconds timeout) {
  return watch_for_end(pid, timeout).value_or(false);
}

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env) {
  CommandResult result;
  if (argv.empty()) return result;
  const TempFolder folder("kestravo-command");
  if (!folder.ok()) return result;
  const std::string out_path = folder.path() + "/out";
  const std::string err_path = folder.path() + "/err";
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  // This process's environment with `env` set on top.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& set) {
      // The "=" keeps longer names apart: setting PATH drops "PATH=/bin" but not "PATHS=x".
      return variable.starts_with(set.first + "=");
    });
    if (!replaced) variables.push_back(variable);
  }
  for (const auto& [key, value] : env) variables.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once `variables` is complete, since a later push_back could move the
  // strings.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes, so a child with much output can't block on a full pipe while
  // wait_for_exit waits for it.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), envp.data()) ==
      0) {
    const std::optional<int> status = wait_for_exit(pid);
    // A child killed by a signal leaves result.status at its initial value, as does a failed
    // spawn.
    if (status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
  }
  posix_spawn_file_actions_destroy(&actions);
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Read after the wait, when the child has finished writing; a file that can't be opened reads as
  // empty.
  result.out = read(out_path);
  result.err = read(err_path);
  return result;
}

}  // namespace kestravo::test_support
