// The built kestravo-preview tool as a user meets it: ended by a signal while
// it writes a picture or a PDF, given a link to a picture that does not exist
// yet, fed through standard input or a FIFO, drawing the printer's own
// characters of a caption the program printed, writing the large flag as a
// PDF page at true size, in black and white at any resolution, and given a
// printout of many pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <png.h>
#include "preview/render/dot_font.h"
#include "program_run.h"
#include "screens.h"
#include "session_checks.h"
#include "support/child_process.h"
#include "support/flag_streams.h"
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
  // A PDF's temporary file is removed as a picture's is.
  for (const auto& [signal_number, out] :
       {std::pair{SIGTERM, "long.png"}, std::pair{SIGINT, "long.png"},
        std::pair{SIGALRM, "long.png"}, std::pair{SIGTERM, "long.pdf"}}) {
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
    const CommandResult run = run_without_terminal(kPreview, {printout, link.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(link));
    ASSERT_TRUE(fs::is_regular_file(c.written));
    std::ifstream in(c.written, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  }
  EXPECT_EQ(names_in(dir_ / "pictures"), (std::set<std::string>{"relative.png", "absolute.png"}));
}

// The long printout of the memory test: the large flag, then 64 MiB of
// NULs (which print nothing), made a piece at a time: the test holds no copy,
// since a child's peak resident set starts from its parent's.
constexpr std::size_t kNulBytes = std::size_t{64} << 20;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether a peak resident set says anything: not under the address
// sanitizer, whose own memory would be measured.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif
#else
constexpr bool kMemoryMeasured = true;
#endif

// Writes the long printout to `fd` and closes it; false when the reader went.
bool write_long_printout(UniqueFd fd) {
  if (!write_all(fd.get(), test_support::large_flag_stream())) return false;
  const std::string nuls(std::size_t{1} << 20, '\0');
  for (std::size_t done = 0; done < kNulBytes; done += nuls.size()) {
    if (!write_all(fd.get(), nuls)) return false;
  }
  return true;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A printout longer than the memory the tool may take (the large flag and
// 64 MiB of NULs, which print nothing), through standard input (-) and
// through a FIFO: the picture is the one the same printout in a file gives,
// and the tool's peak resident set stays far below the printout's size.
TEST_F(PreviewOutput, StandardInputAndAFifoAreReadInBoundedMemory) {
  const std::string printout = (dir_ / "long.prn").string();
  ASSERT_TRUE(write_long_printout(
      UniqueFd(::open(printout.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))));
  const CommandResult from_file =
      run_without_terminal(kPreview, {printout, (dir_ / "file.png").string()});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  const std::string expected = file_bytes(dir_ / "file.png");
  ASSERT_FALSE(expected.empty());

  const fs::path fifo = dir_ / "printout.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool through_fifo : {false, true}) {
    SCOPED_TRACE(through_fifo ? "a FIFO" : "standard input");
    const fs::path picture = dir_ / (through_fifo ? "fifo.png" : "stdin.png");
    auto pipe = test_support::make_pipe();
    ASSERT_TRUE(pipe);
    std::vector<std::string> args = {kPreview, through_fifo ? fifo.string() : "-",
                                     picture.string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!through_fifo) posix_spawn_file_actions_adddup2(&actions, pipe->read.get(), 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, kPreview, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    pipe->read.reset();
    // The writer: the pipe to standard input, or the FIFO once the tool has
    // it open (the open waits for the reader).
    std::thread writer([&, fd = std::move(pipe->write)]() mutable {
      if (through_fifo) fd.reset(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
      write_long_printout(std::move(fd));
    });
    const bool ended = test_support::ended_within(pid, 60s);
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    const pid_t reaped = wait4(pid, &status, 0, &usage);
    // A writer still waiting for a reader that never came is let go.
    const UniqueFd release(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer.join();
    ASSERT_EQ(reaped, pid);
    ASSERT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(file_bytes(picture) == expected)
        << "not the picture of the same printout in a file";
    const long peak_kb = usage.ru_maxrss;
    if (kMemoryMeasured) {
      EXPECT_LT(peak_kb, 32 * 1024) << "peak resident set " << peak_kb << " KiB for a "
                                    << (kNulBytes >> 20) << " MiB printout";
    }
  }
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"long.prn", "file.png", "printout.fifo",
                                                   "stdin.png", "fifo.png"}))
      << "the spooled copy is left behind";
  if (!kMemoryMeasured) {
    GTEST_SKIP() << "the peak memory is not checked: the sanitizers' own would be measured";
  }
}

// --version in the program's own form, with the tool's name.
TEST_F(PreviewOutput, VersionIsTheProgramsInTheSameForm) {
  const CommandResult tool = run_without_terminal(kPreview, {"--version"});
  const CommandResult program = run_without_terminal(kBinary, {"--version"});
  ASSERT_EQ(tool.status, 0);
  ASSERT_EQ(program.status, 0);
  ASSERT_TRUE(program.out.starts_with("kestravo ")) << program.out;
  EXPECT_EQ(tool.out, "kestravo-preview " + program.out.substr(9));
}

// A grey PNG's pixels; empty when it cannot be read.
std::vector<std::uint8_t> read_grey(const fs::path& path, int* width, int* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return pixels;
}

// A caption with characters beyond ASCII, through the program to a file
// printer and then the tool: the printer's bytes are code page 437, and the
// picture (one pixel a dot position) holds each one's glyph of the 9-pin
// face, with no box and no warning of one.
TEST_F(PreviewOutput, ACaptionsOwnCharactersAreDrawnInThePrintersTable) {
  const std::string printout =
      file_printout("0,\"Caf\xC3\xA9 \xC3\x84\xC3\x96\xC3\x9C \xC2\xBD\",,,,,,\r\n");
  const std::string caption = "Caf\x82 \x8e\x99\x9a \xab";
  ASSERT_NE(printout.find("\r\n" + caption + "\r\n"), std::string::npos);
  const std::string path = folder_.write_file("caption.prn", printout);
  const fs::path picture = dir_ / "caption.png";
  const CommandResult result = run_without_terminal(kPreview, {"--grid=60", path, picture});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find("box"), std::string::npos) << result.err;
  int width = 0;
  int height = 0;
  const std::vector<std::uint8_t> pixels = read_grey(picture, &width, &height);
  ASSERT_FALSE(pixels.empty());
  // The caption's cells (6 columns of 1/60 inch, 9 pin rows of 1/72, one
  // pixel each or three when the picture is at 216 rows an inch) anywhere.
  using preview::glyph_dot;
  using preview::kCellColumns;
  using preview::kGlyphRows;
  auto matches = [&](int x0, int y0, int row_step) {
    for (std::size_t i = 0; i < caption.size(); ++i) {
      const auto glyph = static_cast<unsigned char>(caption[i]);
      for (int row = 0; row < kGlyphRows; ++row) {
        for (int column = 0; column < kCellColumns; ++column) {
          const int x = x0 + static_cast<int>(i) * kCellColumns + column;
          const int y = y0 + row * row_step;
          if (x >= width || y >= height) return false;
          const bool inked = pixels[static_cast<std::size_t>(y) * width + x] < 128;
          if (inked != glyph_dot(glyph, row, column)) return false;
        }
      }
    }
    return true;
  };
  bool found = false;
  for (const int row_step : {1, 3}) {
    for (int y = 0; y < height && !found; ++y) {
      for (int x = 0; x < width && !found; ++x) found = matches(x, y, row_step);
    }
  }
  EXPECT_TRUE(found) << "the caption's glyphs are not in the picture";
}

TEST_F(PreviewOutput, TheLargeFlagAsAPdfIsOneLetterPageAtTrueSize) {
  // The large flag's outline, its canton solid: 14 passes of 50 blank and
  // 270 inked 120 dpi columns, then 288 inked 60 dpi ones; 12 of 25 blank and
  // 423 inked 60 dpi columns.
  std::string stream = std::string("\x1b") + "A\x08";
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
  const CommandResult run =
      run_without_terminal(kPreview, {printout, (dir_ / "flag.pdf").string()});
  ASSERT_EQ(run.status, 0) << run.err;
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
  // In a PDF the page's image is 1-bit grey too (poppler's pdfimages reads it).
  const std::string pdf = (dir_ / "bar.pdf").string();
  const pid_t pid = spawn_preview({"--mono", printout, pdf});
  ASSERT_GT(pid, 0);
  const auto ended = test_support::wait_for_exit(pid);
  ASSERT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  const test_support::CommandResult images = test_support::run_command({"pdfimages", "-list", pdf});
  if (images.status == -1) GTEST_SKIP() << "pdfimages (poppler-utils) cannot be run";
  ASSERT_EQ(images.status, 0) << images.err;
  // The one image's line: page 1, image 0, "image", 3060 x 3960, gray, 1 component, 1 bit.
  std::istringstream lines(images.out);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (w.size() >= 8 && w[0] == "1") {
      rows.push_back(w[3] + " " + w[4] + " " + w[5] + " " + w[6] + " " + w[7]);
    }
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"3060 3960 gray 1 1"})) << images.out;
}

// Pages of text: five lines, then a form feed, on a form one inch long
// (ESC C NUL 1), so that each page's picture is small and the run's time goes
// to what every page costs, whatever its size.
std::string text_pages(int pages) {
  std::string page;
  for (int line = 0; line < 5; ++line) {
    page += "Line " + std::to_string(line) + " of the page: the quick brown fox jumps over.\r\n";
  }
  page += "\f";
  std::string stream(
      "\x1b"
      "C\0\x01",
      4);
  for (int i = 0; i < pages; ++i) stream += page;
  return stream;
}

TEST_F(PreviewOutput, TheLastOfTwentyThousandPagesCostsNoMoreMemoryThanTheFirst) {
  // The peak resident set of a page of text against 20,000 of them at 72 dpi,
  // each its own picture: the same, within what one run differs from another.
  // (A page's picture is 612 by 72 pixels: one kept for each page would be
  // 880 MB here.)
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
