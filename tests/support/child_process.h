// What the tests need to start and end child processes: a pipe whose two
// ends are owned, and the one wait for a child's end.
//
// Errors: make_pipe returns nullopt (errno set); wait_for_exit returns
// nullopt when the child cannot be waited for. Nothing throws.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <optional>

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
// readable at its end). False too when it cannot be watched.
bool ended_within(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace kestravo::test_support
