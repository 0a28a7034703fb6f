// The program's signal policy, in one place: which signals it ignores from
// start-up, which end it (and so must give the terminal back first), and the
// one way every helper thread starts with signals blocked.
//
// - Ignored (by the start-up, before anything else runs): SIGPIPE and SIGXFSZ.
//   A write to a reader that went away, or past the file size limit, then
//   fails (EPIPE, EFBIG) and is reported like any other printer fault.
// - Ending the process, each taken by the terminal's handlers so that the
//   terminal is restored first (console/tty_restore.h): every signal whose
//   default action ends the process, crash signals and the real-time ones
//   included; SIGPIPE and SIGXFSZ too where the start-up did not ignore them.
// - Every signal goes to the program's one thread of control: a helper thread
//   starts with all of them blocked (start_thread). The program starts no
//   child process.
#pragma once

#include <signal.h>

#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace kestravo {

// The signals the program ignores from start-up.
std::span<const int> ignored_signals();
// Sets them to SIG_IGN; the one place where their dispositions are set.
void ignore_write_signals();

// The signals whose default action ends the process and that are not
// ignored from start-up: the terminal is given back before each ends it.
std::vector<int> ending_signals();

// Blocks every signal in the calling thread while it lives; the mask before
// is given back at its end.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked();
  ~AllSignalsBlocked();
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Starts a thread with every signal blocked (a new thread inherits the mask
// of the thread that starts it), so that no signal handler ever runs on it.
// Throws std::system_error as std::thread does when no thread can be started.
template <typename Body>
std::thread start_thread(Body&& body) {
  AllSignalsBlocked blocked;
  return std::thread(std::forward<Body>(body));
}

}  // namespace kestravo
