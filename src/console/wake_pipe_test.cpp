#include "console/wake_pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "console/tty_restore.h"

namespace kestravo {
namespace {

using namespace std::chrono_literals;

// A pipe as the keyboard and a wake pipe with bytes written straight into it,
// as a handler on another thread could leave them: without the handlers'
// flag.
TEST(WaitForInput, WakeBytesAreDrainedAndTheWaitKeepsItsDeadline) {
  struct Row {
    const char* name;
    std::string wake_bytes;
    std::string keys;
    bool close_keyboard;
    InputRead::Result result;
    std::vector<bool> wakes_resumed;  // one entry per on_wake call
  } const kRows[] = {
      {"a resize byte alone: the wait ends at its deadline",
       "W",
       "",
       false,
       InputRead::Result::kTimedOut,
       {false}},
      {"resize and resume bytes: one wake, resumed",
       "WCW",
       "",
       false,
       InputRead::Result::kTimedOut,
       {true}},
      {"a wake byte and a key: the key", "W", "k", false, InputRead::Result::kBytes, {false}},
      {"no wake byte and a key", "", "k", false, InputRead::Result::kBytes, {}},
      {"the keyboard's end", "", "", true, InputRead::Result::kGone, {}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    WakePipe wake;
    ASSERT_TRUE(wake.open());
    int keyboard[2];
    ASSERT_EQ(::pipe(keyboard), 0);
    UniqueFd keyboard_read(keyboard[0]);
    UniqueFd keyboard_write(keyboard[1]);
    if (!row.wake_bytes.empty()) {
      ASSERT_EQ(::write(wake.write_fd(), row.wake_bytes.data(), row.wake_bytes.size()),
                static_cast<ssize_t>(row.wake_bytes.size()));
    }
    if (!row.keys.empty()) {
      ASSERT_EQ(::write(keyboard_write.get(), row.keys.data(), row.keys.size()),
                static_cast<ssize_t>(row.keys.size()));
    }
    if (row.close_keyboard) keyboard_write.reset();
    EXPECT_FALSE(tty_restore::take_wake_flag());

    std::vector<bool> resumed;
    const auto deadline = Clock::now() + 50ms;
    const InputRead read =
        wait_for_input(keyboard_read.get(), wake, deadline, [&](WakePipe::Wakes w) {
          EXPECT_TRUE(w.any);
          resumed.push_back(w.resumed);
        });
    EXPECT_EQ(read.result, row.result);
    EXPECT_EQ(read.bytes, row.result == InputRead::Result::kBytes ? row.keys : "");
    EXPECT_EQ(resumed, row.wakes_resumed);
    if (row.result == InputRead::Result::kTimedOut) {
      EXPECT_GE(Clock::now(), deadline);
    }
    // Nothing is left in the pipe to wake a later wait.
    EXPECT_FALSE(wake.drain().any);
  }
}

}  // namespace
}  // namespace kestravo
