/*
 * Makes owned pipes and waits for child processes; ended_within only watches, so a child that
 * ended can still be reaped by wait_for_exit afterwards.
 */
#include "support/child_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kestravo::test_support {

std::optional<Pipe> make_pipe(int flags) {
  int ends[2];
  if (::pipe2(ends, flags) != 0) return std::nullopt;
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::optional<int> wait_for_exit(pid_t pid) {
  // waitpid takes zero and negative values as a process group or any child, so they are refused
  // here.
  if (pid <= 0) return std::nullopt;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

bool ended_within(pid_t pid, std::chrono::milliseconds timeout) {
  const UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!watch) return false;
  pollfd entry{watch.get(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&entry, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  return ready == 1;
}

}  // namespace kestravo::test_support
