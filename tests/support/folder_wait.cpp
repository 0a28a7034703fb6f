/*
 * Sleeps in poll on an inotify descriptor and, when a process is given, on its pidfd, and
 * evaluates the condition again after each wake-up until it holds, the time is up or the process
 * ends.
 */
#include "support/folder_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"

namespace kestravo::test_support {

bool wait_for_folders(const std::vector<std::string>& folders,
                      const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      pid_t pid) {
  // The watches are in place before the first check: a change between the
  // two is still seen.
  const UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!changes) return condition();
  for (const std::string& folder : folders) {
    if (::inotify_add_watch(changes.get(), folder.c_str(),
                            IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_DELETE) < 0) {
      return condition();
    }
  }
  const UniqueFd ended(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left counts as time up; the condition was
    // checked just before.
    if (left.count() <= 0) return false;
    pollfd entries[2] = {{changes.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
    const int ready = ::poll(entries, ended ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return condition();
    // One last check, as the process may have finished its files just before it ended. With one
    // entry polled, revents keeps its initial 0.
    if (ready > 0 && entries[1].revents != 0) return condition();
    alignas(inotify_event) char events[4096];
    // Empties the queue, or the next poll would return at once; IN_NONBLOCK ends the loop when
    // nothing is left. The events' content is not needed, since the condition is checked
    // afterwards.
    while (::read(changes.get(), events, sizeof events) > 0) {
    }
  }
}

}  // namespace kestravo::test_support
