#include "base/child_stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestravo {
namespace {

// A child that waits for a signal.
pid_t start_waiting_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

TEST(ChildStop, KillsTheRegisteredChildOnceAndNothingAfterItIsCleared) {
  const pid_t child = start_waiting_child();
  ASSERT_GT(child, 0);
  register_child_to_stop(child);
  errno = EINTR;
  stop_registered_child();
  EXPECT_EQ(errno, EINTR) << "errno must be left as it was";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // A cleared child, and a second call after the first, are left alone.
  const pid_t other = start_waiting_child();
  ASSERT_GT(other, 0);
  register_child_to_stop(other);
  clear_child_to_stop();
  stop_registered_child();
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "a cleared child was stopped";
  ::kill(other, SIGTERM);
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace kestravo
