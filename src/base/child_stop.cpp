#include "base/child_stop.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

namespace kestravo {

namespace {

// A lock-free atomic is safe to read and write in a signal handler.
std::atomic<pid_t> g_child{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

}  // namespace

void register_child_to_stop(pid_t pid) noexcept {
  g_child.store(pid > 0 ? pid : 0);
}

void clear_child_to_stop() noexcept {
  g_child.store(0);
}

void stop_registered_child() noexcept {
  const pid_t pid = g_child.exchange(0);
  if (pid <= 0) return;
  const int saved_errno = errno;
  // No polite SIGTERM first: the process is about to end, and its end of the
  // child's input closes with it. A child that caught SIGTERM could read that
  // end of input first and act on it.
  ::kill(pid, SIGKILL);
  errno = saved_errno;
}

}  // namespace kestravo
