/*
 * Keeps the lists of ignored and ending signals, sets the ignored ones to SIG_IGN, and blocks
 * signals for the length of a scope by swapping the calling thread's mask.
 */
#include "base/signals.h"

#include <iterator>

namespace kestravo {
namespace {

constexpr int kIgnored[] = {SIGPIPE, SIGXFSZ};

// By the signal(7) table, apart from the real-time signals (added below) and
// the ignored ones.
constexpr int kEnding[] = {SIGTERM, SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                           SIGXCPU, SIGVTALRM, SIGPROF, SIGTRAP, SIGSYS,  SIGPWR,  SIGSTKFLT,
                           SIGIO,   SIGSEGV,   SIGABRT, SIGBUS,  SIGFPE,  SIGILL};

}  // namespace

std::span<const int> ignored_signals() {
  return kIgnored;
}

void ignore_write_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : kIgnored) ::sigaction(sig, &ignore, nullptr);
}

std::vector<int> ending_signals() {
  std::vector<int> signals(std::begin(kEnding), std::end(kEnding));
  // The C library may reserve some real-time signals and settle SIGRTMIN at run time, so this
  // range cannot stand in the constexpr table.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

AllSignalsBlocked::AllSignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous_);
}

AllSignalsBlocked::~AllSignalsBlocked() {
  // Puts the saved mask back instead of unblocking everything, so signals that were blocked before
  // stay blocked and scopes can nest.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kestravo
