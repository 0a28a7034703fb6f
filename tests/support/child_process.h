// What the tests and the benchmark need to start and end child processes: a
// pipe whose two ends are owned, the one wait for a child's end, and a
// command run to its end with its output captured.
//
// Errors: make_pipe returns nullopt (errno set); wait_for_exit returns
// nullopt when the child cannot be waited for; run_command gives status -1
// when the command cannot be started or did not exit. Nothing throws.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace kestravo::test_support {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// pipe2 with `flags` (O_CLOEXEC unless told otherwise).
std::optional<Pipe> make_pipe(int flags = O_CLOEXEC);

// Waits for the child to end, through interrupted waits, and reaps it: its
// wait status (WIFEXITED and the rest read it).
std::optional<int> wait_for_exit(pid_t pid);

// Whether the child ends within `timeout`, without reaping it (a pidfd turns
// readable at its end); nullopt when it cannot be watched (no pidfd).
std::optional<bool> watch_for_end(pid_t pid, std::chrono::milliseconds timeout);
// The same, false too when the child cannot be watched.
bool ended_within(pid_t pid, std::chrono::milliseconds timeout);

// Starts a program (looked up in PATH) with its output and errors to
// /dev/null, or to the file `log` when given, and `extra_env` ("NAME=VALUE")
// added to the environment: its process id, or -1.
pid_t spawn_quiet(const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env = {}, const std::string& log = {});
// A loopback TCP port that was free a moment ago; 0 when none was found.
int free_loopback_port();
// Whether something accepts connections on 127.0.0.1:port.
bool loopback_listening(int port);
// What a command did: its exit status (-1 when it could not be started, or
// ended by a signal) and what it wrote to standard output and error.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a path, or a name looked up in PATH) to its end, with
// standard input from /dev/null and standard output and error captured (in
// files of a temporary folder, so that a child writing much never waits for
// the reader), in this process's environment with `env` set on top.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace kestravo::test_support
