// The built kestravo-preview tool as a user meets it: ended by a signal while
// it writes a picture or a PDF, given a link to a picture that does not exist
// yet, and writing the large flag as a PDF page at true size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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
  // A PDF's temporary file is its own, removed by a handler that hands the
  // signal on to the pictures'.
  for (const auto& [signal_number, out] :
       {std::pair{SIGTERM, "long.png"}, std::pair{SIGINT, "long.png"},
        std::pair{SIGTERM, "long.pdf"}}) {
    SCOPED_TRACE(std::string(strsignal(signal_number)) + " " + out);
    const std::string temporary_prefix = std::string(".") + out + ".";
    // The temporary picture's creation, seen by inotify rather than polled for.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
    const pid_t pid = spawn_preview({printout, (dir_ / out).string()});
    ASSERT_GT(pid, 0);
    bool temporary_made = false;
    while (!temporary_made) {
      pollfd ready{watch, POLLIN, 0};
      if (poll(&ready, 1, 20000) != 1) break;
      alignas(inotify_event) char events[4096];
      const ssize_t n = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && std::string_view(event->name).starts_with(temporary_prefix)) {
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

TEST_F(PreviewOutput, TheLargeFlagAsAPdfIsOneLetterPageAtTrueSize) {
  // The large flag's outline, its canton solid: 14 passes of 50 blank and
  // 270 inked 120 dpi columns, then 288 inked 60 dpi ones; 12 of 25 blank and
  // 423 inked 60 dpi columns.
  std::string stream = "\x1b" "A\x08";
  for (int pass = 0; pass < 26; ++pass) {
    if (pass < 14) {
      stream += std::string("\x1bL\x40\x01", 4) + std::string(50, '\0') + std::string(270, '\xff');
      stream += std::string("\x1bK\x20\x01", 4) + std::string(288, '\xff');
    } else {
      stream += std::string("\x1bK\xc0\x01", 4) + std::string(25, '\0') + std::string(423, '\xff');
    }
    stream += "\r\n";
  }
  const std::string printout = folder_.write_file("flag.prn", stream);
  ASSERT_FALSE(printout.empty());
  const pid_t pid = spawn_preview({printout, (dir_ / "flag.pdf").string()});
  ASSERT_GT(pid, 0);
  const auto ended = test_support::wait_for_exit(pid);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"flag.prn", "flag.pdf"}));
  std::ifstream in(dir_ / "flag.pdf", std::ios::binary);
  const std::string pdf((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(pdf.substr(0, 8), "%PDF-1.4");
  EXPECT_NE(pdf.find("/MediaBox [0 0 612 792]"), std::string::npos);
  if (std::system("command -v pdftoppm >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed: the page is not measured";
  }
  // Rasterised at 72 dpi, one pixel a point: the ink is 7.05 inches wide.
  const std::string command = "pdftoppm -r 72 -gray " + (dir_ / "flag.pdf").string() + " " +
                              (dir_ / "page").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream page_in(dir_ / "page-1.pgm", std::ios::binary);
  std::string magic;
  int width = 0, height = 0, largest = 0;
  page_in >> magic >> width >> height >> largest;
  page_in.get();
  ASSERT_EQ(magic, "P5");
  EXPECT_EQ(width, 612);
  EXPECT_EQ(height, 792);
  std::string pixels(static_cast<std::size_t>(width) * height, '\0');
  page_in.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  int left = width, right = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (static_cast<unsigned char>(pixels[static_cast<std::size_t>(y) * width + x]) < 128) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  }
  EXPECT_NEAR(right - left + 1, 7.05 * 72, 1);
}

}  // namespace
}  // namespace kestravo::e2e
