#include "printer/progress_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "printer/resend_buffer.h"

namespace kestravo {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Steps that answer from a script, and the deadlines the wait was given.
struct Script {
  // After the scripted looks, every look answers `then`.
  explicit Script(std::vector<Progress> looks_ = {}, std::vector<Progress> waits_ = {},
                  Progress then_ = Progress::kNone)
      : looks(std::move(looks_)), waits(std::move(waits_)), then(then_) {}

  std::vector<Progress> looks;
  std::vector<Progress> waits;
  Progress then;
  std::size_t looked = 0;
  std::size_t waited = 0;
  std::vector<Clock::time_point> untils;
  VirtualTime time;

  ProgressEnd run(milliseconds quiet, Clock::time_point limit = kNoDeadline) {
    return wait_for_progress(
        time, quiet, [&] { return looked < looks.size() ? looks[looked++] : then; },
        [&](Clock::time_point until) {
          untils.push_back(until);
          EXPECT_GT(until, time.now());
          // A wait lets time pass, at most until `until`.
          time.sleep_until(std::min(until, time.now() + milliseconds(1)));
          return waited < waits.size() ? waits[waited++] : Progress::kNone;
        },
        limit);
  }
};

TEST(WaitForProgress, EndsAsTheStepsSay) {
  struct {
    const char* name;
    std::vector<Progress> looks, waits;
    ProgressEnd expected;
    std::size_t waits_made;
  } cases[] = {
      {"done at once: no wait", {Progress::kDone}, {}, ProgressEnd::kDone, 0},
      {"done after waiting",
       {Progress::kNone, Progress::kMade, Progress::kDone},
       {},
       ProgressEnd::kDone,
       2},
      {"a look fails", {Progress::kNone, Progress::kFailed}, {}, ProgressEnd::kFailed, 1},
      {"a wait fails", {}, {Progress::kNone, Progress::kFailed}, ProgressEnd::kFailed, 2},
      {"a wait sees the end", {}, {Progress::kDone}, ProgressEnd::kDone, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Script script(row.looks, row.waits);
    EXPECT_EQ(script.run(hours(1)), row.expected);
    EXPECT_EQ(script.untils.size(), row.waits_made);
  }
}

TEST(WaitForProgress, ProgressStartsTheDeadlineAgain) {
  Script script({Progress::kNone, Progress::kNone, Progress::kMade, Progress::kDone});
  ASSERT_EQ(script.run(hours(1)), ProgressEnd::kDone);
  ASSERT_EQ(script.untils.size(), 3u);
  // Nothing moved: the same deadline; progress (two milliseconds in): the
  // deadline counted from then on.
  EXPECT_EQ(script.untils[1], script.untils[0]);
  EXPECT_EQ(script.untils[2] - script.untils[1], milliseconds(2));

  // Progress seen by a wait counts the same.
  Script by_wait({Progress::kNone, Progress::kNone, Progress::kDone}, {Progress::kMade});
  ASSERT_EQ(by_wait.run(hours(1)), ProgressEnd::kDone);
  ASSERT_EQ(by_wait.untils.size(), 2u);
  EXPECT_EQ(by_wait.untils[1] - by_wait.untils[0], milliseconds(1));
}

TEST(WaitForProgress, StallsWithoutProgressAndAtTheLimit) {
  // No progress: the deadline passes; the wait never sleeps past it.
  Script still;
  EXPECT_EQ(still.run(milliseconds(5)), ProgressEnd::kStalled);
  ASSERT_FALSE(still.untils.empty());
  for (const Clock::time_point until : still.untils) EXPECT_EQ(until, still.untils[0]);
  EXPECT_EQ(still.untils.size(), 5u);  // a millisecond a wait, the deadline five

  // Progress at every look, yet the limit ends the wait; a deadline of zero
  // ends it at the first look that is not done.
  Script steady({}, {}, Progress::kMade);
  EXPECT_EQ(steady.run(hours(1), steady.time.now() + milliseconds(5)), ProgressEnd::kStalled);
  EXPECT_EQ(steady.untils.size(), 5u);
  EXPECT_EQ(steady.untils.back(), steady.untils.front());  // the limit, not the deadline
  Script zero({Progress::kMade});
  EXPECT_EQ(zero.run(milliseconds(0)), ProgressEnd::kStalled);
  EXPECT_TRUE(zero.untils.empty());
}

TEST(ResendBuffer, OwesEarlierBytesFirstAndDropsWhatWasSent) {
  ResendBuffer owed;
  EXPECT_TRUE(owed.empty());
  owed.owe_first("CDE");
  owed.owe_first("AB");  // written before CDE
  EXPECT_EQ(owed.bytes(), "ABCDE");
  owed.sent(3);
  EXPECT_EQ(owed.bytes(), "DE");
  owed.sent(2);
  EXPECT_TRUE(owed.empty());
  owed.owe_first("X");
  owed.clear();
  EXPECT_TRUE(owed.empty());
}

}  // namespace
}  // namespace kestravo
