#include "base/signals.h"

#include <gtest/gtest.h>

namespace kestravo {
namespace {

bool blocks(const sigset_t& mask, int sig) {
  return sigismember(&mask, sig) == 1;
}

sigset_t current_mask() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

// No signal handler may ever run on a helper thread; the thread that starts
// one keeps its own mask.
TEST(StartThread, TheThreadBlocksEverySignalAndTheCallersMaskStays) {
  const sigset_t before = current_mask();
  ASSERT_FALSE(blocks(before, SIGWINCH));
  sigset_t inside;
  sigemptyset(&inside);
  start_thread([&] { inside = current_mask(); }).join();
  for (int sig : {SIGWINCH, SIGCONT, SIGTERM, SIGINT, SIGHUP, SIGRTMIN}) {
    EXPECT_TRUE(blocks(inside, sig)) << sig;
  }
  const sigset_t after = current_mask();
  for (int sig = 1; sig < SIGRTMAX; ++sig)
    EXPECT_EQ(blocks(after, sig), blocks(before, sig)) << sig;
}

}  // namespace
}  // namespace kestravo
