// The built kestravo-preview tool as a user meets it: ended by a signal while
// it writes a picture, given a link to a picture that does not exist yet, and
// given a printout of many pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_folder.h"

extern char** environ;

namespace kestravo::e2e {
namespace {

namespace fs = std::filesystem;

#ifdef KESTRAVO_PREVIEW_BINARY
constexpr const char* kPreview = KESTRAVO_PREVIEW_BINARY;
#else
constexpr const char* kPreview = nullptr;
#endif
#ifdef KESTRAVO_PEAK_MEMORY_BINARY
constexpr const char* kPeakMemory = KESTRAVO_PEAK_MEMORY_BINARY;
#else
constexpr const char* kPeakMemory = nullptr;
#endif

// Starts the tool with its output thrown away; -1 when it cannot be started.
pid_t spawn_preview(std::vector<std::string> args) {
  args.insert(args.begin(), kPreview);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kPreview, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// A long strip of dense ESC L images: drawing it takes long enough for a
// signal to find the picture unfinished.
std::string long_printout() {
  std::string stream;
  std::uint32_t seed = 7;
  for (int line = 0; line < 3000; ++line) {
    stream += "\x1bL\xc0\x03";
    for (int column = 0; column < 960; ++column) {
      seed = seed * 1103515245u + 12345u;
      stream += static_cast<char>(seed >> 16);
    }
    stream += "\r\n";
  }
  return stream;
}

class PreviewOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kPreview == nullptr) GTEST_SKIP() << "kestravo-preview is not built";
    ASSERT_TRUE(folder_.ok());
    dir_ = folder_.path();
  }
  test_support::TempFolder folder_{"kestravo-e2e-preview"};
  fs::path dir_;
};

TEST_F(PreviewOutput, AnEndingSignalLeavesNoTemporaryPictureAndEndsTheTool) {
  const std::string printout = folder_.write_file("long.prn", long_printout());
  ASSERT_FALSE(printout.empty());
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    // The temporary picture's creation, seen by inotify rather than polled for.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
    const pid_t pid = spawn_preview({printout, (dir_ / "long.png").string()});
    ASSERT_GT(pid, 0);
    bool temporary_made = false;
    while (!temporary_made) {
      pollfd ready{watch, POLLIN, 0};
      if (poll(&ready, 1, 20000) != 1) break;
      alignas(inotify_event) char events[4096];
      const ssize_t n = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && std::strncmp(event->name, ".long.png.", 10) == 0) {
          temporary_made = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    close(watch);
    EXPECT_TRUE(temporary_made);
    ASSERT_EQ(kill(pid, signal_number), 0);
    const auto ended = test_support::wait_for_exit(pid);
    ASSERT_TRUE(ended);
    const int status = *ended;
    // Ended as the signal ends a process, not by an exit of its own.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"long.prn"}));
  }
}

TEST_F(PreviewOutput, ADanglingLinkGetsItsTargetWritten) {
  const std::string printout =
      folder_.write_file("flag.prn", std::string("\x1bK\x02\x00\xff\xff\r\n", 8));
  ASSERT_FALSE(printout.empty());
  fs::create_directory(dir_ / "pictures");
  struct Case {
    const char* name;
    fs::path link_to;  // as the link holds it
    fs::path written;  // where the picture must land
  };
  const Case kCases[] = {
      {"relative", "pictures/relative.png", dir_ / "pictures/relative.png"},
      {"absolute", dir_ / "pictures/absolute.png", dir_ / "pictures/absolute.png"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path link = dir_ / (std::string(c.name) + ".png");
    fs::create_symlink(c.link_to, link);
    const pid_t pid = spawn_preview({printout, link.string()});
    ASSERT_GT(pid, 0);
    const auto ended = test_support::wait_for_exit(pid);
    ASSERT_TRUE(ended);
    const int status = *ended;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::is_symlink(link));
    ASSERT_TRUE(fs::is_regular_file(c.written));
    std::ifstream in(c.written, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  }
  EXPECT_EQ(names_in(dir_ / "pictures"), (std::set<std::string>{"relative.png", "absolute.png"}));
}

TEST_F(PreviewOutput, MonoAtAnyResolutionWritesOneBitPictures) {
  const std::string printout =
      folder_.write_file("bar.prn", std::string("\x1bK\x03\x00\xff\xff\xff\r\n", 9));
  ASSERT_FALSE(printout.empty());
  struct Case {
    std::vector<std::string> options;
    std::uint32_t width;
    int bit_depth;
  };
  const Case kCases[] = {
      {{"--mono", "--dpi", "300"}, 2550, 1},
      {{"--dpi", "300"}, 2550, 8},
      {{"--mono"}, 3060, 1},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {printout, (dir_ / "bar.png").string()});
    SCOPED_TRACE(args.front() + " " + args[1]);
    const pid_t pid = spawn_preview(args);
    ASSERT_GT(pid, 0);
    const auto ended = test_support::wait_for_exit(pid);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
    // IHDR: the width at bytes 16-19, the bit depth at 24, grey (0) at 25.
    std::ifstream in(dir_ / "bar.png", std::ios::binary);
    std::string head(26, '\0');
    in.read(head.data(), 26);
    std::uint32_t width = 0;
    for (int i = 16; i < 20; ++i) width = width << 8 | static_cast<unsigned char>(head[i]);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(head[24], c.bit_depth);
    EXPECT_EQ(head[25], 0);
  }
}

// A letter page of text: five lines, then a form feed.
std::string text_pages(int pages) {
  std::string page;
  for (int line = 0; line < 5; ++line) {
    page += "Line " + std::to_string(line) + " of the page: the quick brown fox jumps over.\r\n";
  }
  page += "\f";
  std::string stream;
  for (int i = 0; i < pages; ++i) stream += page;
  return stream;
}

TEST_F(PreviewOutput, TheLastOfTwentyThousandPagesCostsNoMoreMemoryThanTheFirst) {
  // The peak resident set of a page of text against 20,000 of them at 72 dpi,
  // each its own picture: the same, within what one run differs from another.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's own memory (its quarantine of freed blocks) would be "
                  "measured";
#endif
  if (kPeakMemory == nullptr) GTEST_SKIP() << "the peak-memory runner is not built";
  std::vector<long> peak_kib;
  for (const int pages : {1, 20000}) {
    SCOPED_TRACE(pages);
    const fs::path folder = dir_ / std::to_string(pages);
    fs::create_directory(folder);
    const std::string printout =
        folder_.write_file(std::to_string(pages) + ".prn", text_pages(pages));
    ASSERT_FALSE(printout.empty());
    // The tool under the peak-memory runner, its report read from a pipe.
    auto pipe = test_support::make_pipe();
    ASSERT_TRUE(pipe);
    std::vector<std::string> args = {
        kPeakMemory, kPreview, "--page", "letter", "--max-pages",
        "20000",     "--dpi",  "72",     printout, (folder / "page.png").string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe->write.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kPeakMemory, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    pipe->write.reset();
    std::string report;
    char buffer[64];
    ssize_t n = 0;
    while ((n = read(pipe->read.get(), buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      report.append(buffer, static_cast<std::size_t>(n));
    }
    const auto ended = test_support::wait_for_exit(pid);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
    EXPECT_TRUE(fs::is_regular_file(folder / ("page-" + std::to_string(pages) + ".png")));
    EXPECT_FALSE(fs::exists(folder / ("page-" + std::to_string(pages + 1) + ".png")));
    ASSERT_FALSE(report.empty());
    peak_kib.push_back(std::stol(report));
  }
  // Growth of a quarter of a KiB a page would be 5,000 KiB here.
  EXPECT_LE(peak_kib[1], peak_kib[0] + 1024) << peak_kib[0] << " KiB, then " << peak_kib[1];
}

}  // namespace
}  // namespace kestravo::e2e
