/*
 * Tries the waits on a real pipe, which is idle while empty and ready once a byte is written, and
 * checks the rounding of poll timeouts. The last test follows one descriptor through a move and a
 * reset of its UniqueFd owner.
 */
#include "base/fd_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace kestravo {
namespace {

struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int ends[2];
    // A fatal ASSERT_EQ cannot be used in a constructor.
    EXPECT_EQ(::pipe(ends), 0);
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
  }
};

TEST(FdWait, ReadyDescriptorAnswersAtOnceAndAnIdleOneTimesOutAtTheDeadline) {
  Pipe pipe;
  const auto start = Clock::now();
  EXPECT_EQ(wait_for_fd(pipe.read_end.get(), POLLIN, start + std::chrono::milliseconds(30)),
            WaitResult::kTimedOut);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));

  ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
  short revents = 0;
  EXPECT_EQ(wait_for_fd(pipe.read_end.get(), POLLIN, kNoDeadline, &revents), WaitResult::kReady);
  EXPECT_TRUE(revents & POLLIN);
}

TEST(FdWait, PollTimeoutRoundsUpAndNeverGoesNegative) {
  EXPECT_EQ(poll_timeout_ms(kNoDeadline), -1);
  EXPECT_EQ(poll_timeout_ms(Clock::now() - std::chrono::seconds(1)), 0);
  const int ms = poll_timeout_ms(Clock::now() + std::chrono::microseconds(1500));
  // 1500 microseconds round up to 2 ms, or to 1 when at least 500 of them pass before the function
  // reads the clock.
  EXPECT_GE(ms, 1);
  EXPECT_LE(ms, 2);
}

TEST(UniqueFd, ClosesOnResetAndHandsOnWhenMoved) {
  Pipe pipe;
  const int fd = pipe.read_end.get();
  UniqueFd moved = std::move(pipe.read_end);
  EXPECT_FALSE(pipe.read_end);
  EXPECT_EQ(moved.get(), fd);
  moved.reset();
  // Asks the kernel itself, and before anything else can open a descriptor that reuses the number.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace kestravo
