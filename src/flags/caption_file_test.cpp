#include "flags/caption_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error_code.h"
#include "base/unique_fd.h"
#include "support/temp_folder.h"

namespace kestravo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kCanonical[] =
    "    ,\"This is line one\",\"This is line two\",,,,,\"This is line 7\"\r\n";

class CaptionFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.ok()) << "no temporary folder"; }
  // The ErrorCode that opening the path raises, or nullopt when it opens.
  static std::optional<int> open_error(std::string_view path) {
    CaptionFile file;
    try {
      file.open_caption_file(path);
    } catch (const StepFailure& failure) {
      return static_cast<int>(failure.code());
    }
    EXPECT_TRUE(file.is_open());
    return std::nullopt;
  }
  const test_support::TempFolder folder_{"kestravo-flags"};
};

TEST_F(CaptionFileTest, ReadsTheCanonicalFileAndClosesIt) {
  CaptionFile file;
  EXPECT_EQ(file.caption_count(), 0);
  file.open_caption_file(folder_.write_file("caption.txt", kCanonical));
  file.read_caption_file();
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.lines(), (CaptionLines{"This is line one", "This is line two", "", "", "", "",
                                        "This is line 7"}));
  EXPECT_EQ(file.caption_count(), 7);
}

TEST_F(CaptionFileTest, OpenFailuresAndTheirCodes) {
  folder_.write_file("plain.txt", kCanonical);
  ASSERT_EQ(::mkfifo((folder_.path() + "/fifo").c_str(), 0644), 0);
  const std::string long_name(300, 'n');
  struct {
    const char* name;
    std::string path;
    std::optional<int> code;
  } cases[] = {
      {"a regular file opens", folder_.path() + "/plain.txt", std::nullopt},
      {"missing file", folder_.path() + "/missing.txt", 53},
      {"missing directory", folder_.path() + "/nowhere/file.txt", 76},
      {"directory part is a file", folder_.path() + "/plain.txt/file.txt", 76},
      {"a directory", folder_.path(), 75},
      {"a FIFO, refused without waiting for a writer", folder_.path() + "/fifo", 75},
      {"a character device", "/dev/zero", 75},
      {"empty path", "", 52},
      {"NUL in the path", folder_.path() + std::string("/plain.txt\0x", 12), 52},
      {"name too long", folder_.path() + "/" + long_name, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_error(c.path), c.code);
  }
}

TEST_F(CaptionFileTest, PathIsTypedInCodePage437) {
  // "café.txt" on disk in UTF-8; typed, the é is the CP437 byte 0x82.
  folder_.write_file("caf\xc3\xa9.txt", kCanonical);
  CaptionFile file;
  file.open_caption_file(folder_.path() + "/caf\x82.txt");
  file.read_caption_file();
  EXPECT_EQ(file.caption_count(), 7);
}

TEST_F(CaptionFileTest, FileWithoutReadPermissionIsRefused) {
  const std::string path = folder_.write_file("secret.txt", kCanonical);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(open_error(path), 75);
    return;
  }
  // Root reads anything: try as the unprivileged user "nobody" in a child.
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
    const std::optional<int> code = open_error(path);
    ::_exit(code ? *code : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 200) GTEST_SKIP() << "cannot become user nobody (65534)";
  EXPECT_EQ(WEXITSTATUS(status), 75);
}

// A disk fault part way through the read: the line after the screen names
// it, and the retry reads the file again from its first byte, so the lines
// are those of a read that never failed (and the fault is no longer named).
TEST_F(CaptionFileTest, ReadRetriedAfterDiskFaultStartsAtTheBeginning) {
  int calls = 0;
  CaptionFile file([&](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
    ++calls;
    if (calls == 1) return ::pread(fd, buffer, std::min<size_t>(count, 20), offset);
    if (calls == 2) {
      errno = EIO;
      return -1;
    }
    return ::pread(fd, buffer, count, offset);
  });
  const std::string path = folder_.write_file("caption.txt", kCanonical);
  file.open_caption_file(path);
  try {
    file.read_caption_file();
    FAIL() << "no disk fault";
  } catch (const StepFailure& failure) {
    EXPECT_EQ(failure.code(), ErrorCode::kDeviceIoError);
  }
  EXPECT_TRUE(file.is_open());
  EXPECT_EQ(file.caption_count(), 0);
  EXPECT_EQ(file.final_problem(), path + ": Input/output error");
  file.read_caption_file();
  EXPECT_EQ(file.final_problem(), "");
  EXPECT_EQ(file.lines(), (CaptionLines{"This is line one", "This is line two", "", "", "", "",
                                        "This is line 7"}));
  EXPECT_EQ(file.caption_count(), 7);
}

// Files past the size that a reader holding the whole file would stop at
// (16 MiB): a field of 17 MiB is read whole, and a file whose fields lie
// beyond 150 MB of NUL bytes (a sparse hole; NULs are dropped wherever they
// occur) is read to its fields instead of being called damaged.
TEST_F(CaptionFileTest, FilesLargerThanAnyLimitAreReadWhole) {
  const std::size_t field_size = 17u << 20;
  {
    CaptionFile file;
    file.open_caption_file(
        folder_.write_file("long.txt", "0,\"" + std::string(field_size, 'x') + "\",,,,,,\r\n"));
    file.read_caption_file();
    EXPECT_EQ(file.lines()[0].size(), field_size);
    EXPECT_EQ(file.lines()[0].find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(file.caption_count(), 1);
  }
  const std::string path = folder_.path() + "/sparse.txt";
  {
    std::ofstream out(path, std::ios::binary);
    out << "0,\"before ";
  }
  ASSERT_EQ(::truncate(path.c_str(), 150'000'000), 0);
  std::ofstream(path, std::ios::binary | std::ios::app) << "after\",,,,,,\"last\"\r\n";
  CaptionFile file;
  file.open_caption_file(path);
  file.read_caption_file();
  EXPECT_EQ(file.lines(), (CaptionLines{"before after", "", "", "", "", "", "last"}));
}

// A file on this machine's disk is read on the calling thread, with no
// hand-over to the file thread; so is one that a deadline is not asked for.
TEST_F(CaptionFileTest, LocalDiskFileIsReadOnTheCallingThread) {
  const std::string path = folder_.write_file("caption.txt", kCanonical);
  if (file_system_reads_can_hang(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)).get())) {
    GTEST_SKIP() << "the test folder is not on a local disk file system";
  }
  for (const std::optional<std::chrono::milliseconds> deadline :
       {std::optional(kDefaultCaptionReadDeadline), std::optional<std::chrono::milliseconds>()}) {
    std::vector<std::thread::id> readers;
    CaptionFile file(
        [&](int fd, void* buffer, size_t count, off_t offset) {
          readers.push_back(std::this_thread::get_id());
          return ::pread(fd, buffer, count, offset);
        },
        deadline);
    file.open_caption_file(path);
    file.read_caption_file();
    EXPECT_EQ(file.caption_count(), 7);
    ASSERT_FALSE(readers.empty());
    for (const std::thread::id reader : readers) EXPECT_EQ(reader, std::this_thread::get_id());
  }
}

// A file system that never answers a read (a hung network mount): the read
// is given up at the deadline with "disk not ready", and the file stays
// open. A retry waits for that same read again rather than starting a second
// one beside it, and once it comes back its bytes are used: the file is not
// asked for them again.
TEST_F(CaptionFileTest, ReadThatDoesNotComeBackByTheDeadlineIsDiskNotReady) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::atomic<int> calls{0};
  CaptionFile file(
      [&](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
        if (calls++ == 0) {
          char byte;
          // Blocks in the kernel until the test lets it go.
          if (::read(gate[0], &byte, 1) != 1) return -1;
        }
        return ::pread(fd, buffer, count, offset);
      },
      200ms, [](int) { return true; });
  file.open_caption_file(folder_.write_file("caption.txt", kCanonical));
  auto read_error = [&]() -> std::optional<ErrorCode> {
    try {
      file.read_caption_file();
    } catch (const StepFailure& failure) {
      return failure.code();
    }
    return std::nullopt;
  };
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_error(), ErrorCode::kDiskNotReady);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE(file.is_open());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(file.caption_count(), 0);
  }
  ASSERT_EQ(::write(gate[1], "x", 1), 1);
  EXPECT_EQ(read_error(), std::nullopt);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(file.lines(), (CaptionLines{"This is line one", "This is line two", "", "", "", "",
                                        "This is line 7"}));
  ::close(gate[0]);
  ::close(gate[1]);
}

}  // namespace
}  // namespace kestravo
