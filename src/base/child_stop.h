// The one child process that must not outlive an abnormal end of the
// program: a print queue's lp that, left running, would submit the part of a
// job it has read once its input closes. The port that starts the child
// registers it; the fatal-signal path stops it before the process dies and
// its end of the pipe closes.
#pragma once

#include <sys/types.h>

namespace kestravo {

// Names the child to stop (one at a time; a new one replaces the old).
void register_child_to_stop(pid_t pid) noexcept;
// Forgets it; call before reaping it, so that its pid is never killed after
// the system may have given the number to another process.
void clear_child_to_stop() noexcept;
// Kills the registered child at once (SIGKILL, which it cannot catch) and
// forgets it. Async-signal-safe; errno is left as it was.
void stop_registered_child() noexcept;

}  // namespace kestravo
