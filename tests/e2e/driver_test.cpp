// The pseudo-terminal driver against small shell programs whose output is
// known, so that a fault in the driver is not mistaken for one in the program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <set>
#include <string>

#include "pty_driver.h"

namespace kestravo::e2e {
namespace {

SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", std::move(script)};
  return options;
}

TEST(PtyDriver, ReadsCellsCursorBellsAndModesFromTheOutput) {
  PtyDriver d;
  std::string error;
  // Clear, place at row 3 column 5, a word and a full block (UTF-8), hide the
  // cursor, underline shape, two bells.
  ASSERT_TRUE(d.spawn(shell("printf '\\033[2J\\033[3;5Hhello\\342\\226\\210"
                            "\\033[?25l\\033[4 q\\a\\a'; exit 3"),
                      &error))
      << error;
  auto status = d.wait_exit();
  ASSERT_TRUE(status) << d.dump();
  EXPECT_EQ(*status, exited_with(3));
  EXPECT_EQ(d.cell(3, 5), "h");
  EXPECT_EQ(d.cell(3, 10), "\u2588");
  EXPECT_EQ(d.cell(3, 11), " ");
  EXPECT_EQ(d.row_text(3), "    hello\u2588");
  EXPECT_EQ(d.row_cells(1), std::string(80, ' '));
  EXPECT_EQ(d.cursor_row(), 3);
  EXPECT_EQ(d.cursor_col(), 11);
  EXPECT_FALSE(d.cursor_visible());
  EXPECT_EQ(d.cursor_shape(), EmulatedCursorShape::underline);
  EXPECT_EQ(d.bells(), 2);
  EXPECT_FALSE(d.alt_screen_used());

  PtyDriver alt;
  ASSERT_TRUE(alt.spawn(shell("printf '\\033[?1049hx'"), &error)) << error;
  ASSERT_TRUE(alt.wait_exit());
  EXPECT_TRUE(alt.alt_screen_used());
}

TEST(PtyDriver, SeesTheTerminalModesTheProgramLeavesAndItsStderr) {
  std::string error;
  {
    // A program that switches to raw mode and is killed: the modes it left
    // must still be visible after it ended, or the check proves nothing.
    PtyDriver d;
    ASSERT_TRUE(d.spawn(shell("stty raw -echo; exec cat"), &error)) << error;
    // Typed before stty has run, the bytes would be echoed by the cooked pty.
    ASSERT_TRUE(d.wait_until([](const PtyDriver& p) {
      auto modes = p.slave_modes();
      return modes && !modes->icanon;
    }));
    ASSERT_TRUE(d.write("abc"));
    // cat writes the bytes back; without echo they appear once.
    ASSERT_TRUE(d.wait_until([](const PtyDriver& p) { return p.row_text(1) == "abc"; }))
        << d.dump();
    auto modes = d.slave_modes();
    ASSERT_TRUE(modes);
    EXPECT_FALSE(modes->icanon) << modes->describe();
    EXPECT_FALSE(modes->echo) << modes->describe();
    EXPECT_FALSE(modes->isig) << modes->describe();
    ASSERT_TRUE(d.kill(SIGTERM));
    auto status = d.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, killed_by(SIGTERM));
    modes = d.slave_modes();
    ASSERT_TRUE(modes);
    EXPECT_FALSE(modes->icanon) << modes->describe();
    EXPECT_FALSE(modes->echo) << modes->describe();
  }
  {
    // Untouched modes stay cooked; standard error can go to a pipe and leave
    // the screen blank.
    PtyDriver d;
    SpawnOptions options = shell("echo oops >&2; exit 1");
    options.capture_stderr = true;
    ASSERT_TRUE(d.spawn(options, &error)) << error;
    auto status = d.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, exited_with(1));
    EXPECT_EQ(d.stderr_text(), "oops\n");
    EXPECT_EQ(d.screen_text(), std::string(static_cast<std::size_t>(d.rows() - 1), '\n'));
    auto modes = d.slave_modes();
    ASSERT_TRUE(modes);
    EXPECT_TRUE(modes->icanon && modes->echo && modes->isig) << modes->describe();
  }
}

TEST(PtyDriver, PressSendsTheKeysOfTheCursorKeyModeTheProgramSet) {
  struct Case {
    const char* name;
    const char* mode;
    const char* bytes;  // what od shows for Left then Del
  } const kCases[] = {
      {"normal cursor keys", "", "1b 5b 44 1b 5b 33 7e"},
      {"application cursor keys", "\\033[?1h", "1b 4f 44 1b 5b 33 7e"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PtyDriver d;
    std::string error;
    ASSERT_TRUE(d.spawn(shell(std::string("printf '") + c.mode +
                              "'; stty raw -echo; printf 'ready '; head -c 7 | od -An -tx1"),
                        &error))
        << error;
    ASSERT_TRUE(d.wait_for_text(1, 1, "ready")) << d.dump();
    ASSERT_TRUE(d.press(Key::left));
    ASSERT_TRUE(d.press(Key::del));
    ASSERT_TRUE(d.wait_exit()) << d.dump();
    EXPECT_EQ(d.row_text(1), std::string("ready  ") + c.bytes) << d.dump();
  }
}

TEST(PtyDriver, TimesOutInsteadOfHanging) {
  PtyDriver d;
  std::string error;
  ASSERT_TRUE(d.spawn(shell("exec cat"), &error)) << error;
  const auto start = Clock::now();
  EXPECT_FALSE(d.wait_for_text(1, 1, "never", 200ms));
  EXPECT_FALSE(d.wait_exit(100ms));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(d.running());
}

// The descriptors this process holds, by number.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

TEST(PtyDriver, ASpawnThatRunsOutOfDescriptorsLeavesNoneOpen) {
  // Room for the pty's two sides and the standard error pipe, none for the
  // pipe that reports a failed exec: the spawn fails after the first pipe.
  const std::set<int> before = open_descriptors();
  int room = 0;
  int limit = 0;
  for (int fd = 0; room < 4; ++fd) {
    if (before.count(fd) == 0) ++room;
    limit = fd + 1;
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const rlimit tight{static_cast<rlim_t>(limit), old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::string error;
  bool spawned = false;
  {
    PtyDriver d;
    SpawnOptions options = shell("exit 0");
    options.capture_stderr = true;
    spawned = d.spawn(options, &error);
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(spawned);
  EXPECT_EQ(error.rfind("pipe: ", 0), 0u) << error;
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace kestravo::e2e
