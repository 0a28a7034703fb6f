#include "preview/output/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "base/unique_fd.h"
#include "support/temp_folder.h"

namespace kestravo::preview {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }
  fs::path at(const std::string& name) const { return fs::path(folder_.path()) / name; }
  test_support::TempFolder folder_{"kestravo-atomic-file"};
};

// Where the bytes go for each kind of path, and what the folder holds after:
// the old file until the new one is whole, a link followed and kept.
TEST_F(AtomicFileTest, TheTargetIsReplacedOnlyWhenWholeAndLinksAreFollowed) {
  struct Case {
    const char* what;
    const char* old_target;  // the target's bytes before, or null for none
    const char* link_to;     // "out" is a link to this name, or null for no link
  };
  const Case cases[] = {
      {"a new file", nullptr, nullptr},
      {"a file replaced", "old", nullptr},
      {"a link's target replaced", "old", "target"},
      {"a dangling link's target made", nullptr, "target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(at("out"));
    fs::remove_all(at("target"));
    const fs::path target = at(c.link_to != nullptr ? c.link_to : "out");
    if (c.link_to != nullptr) fs::create_symlink(c.link_to, at("out"));
    if (c.old_target != nullptr) std::ofstream(target) << c.old_target;
    const std::set<std::string> before = names_in(folder_.path());

    AtomicFile file;
    ASSERT_EQ(file.open(at("out").string()), "");
    file.out().write("new ");
    file.out().write(std::string(100'000, 'x'));  // past the buffer
    ASSERT_EQ(file.out().flush(), "");
    // Written out, but not yet in place.
    EXPECT_EQ(fs::exists(target) ? read_all(target) : "none",
              c.old_target != nullptr ? c.old_target : "none");
    EXPECT_EQ(names_in(folder_.path()).size(), before.size() + 1);  // the temporary one

    ASSERT_EQ(file.finish(), "");
    EXPECT_EQ(read_all(target), "new " + std::string(100'000, 'x'));
    std::set<std::string> after = before;
    after.insert(target.filename().string());
    EXPECT_EQ(names_in(folder_.path()), after);
    EXPECT_EQ(fs::is_symlink(at("out")), c.link_to != nullptr);
  }
}

// A file that is not finished, or cannot be made, leaves the folder as it was.
TEST_F(AtomicFileTest, AFailureLeavesNothingAndTheOldFileStands) {
  std::ofstream(at("out")) << "old";
  fs::create_directory(at("folder"));
  const std::set<std::string> before = names_in(folder_.path());
  {
    AtomicFile abandoned;
    ASSERT_EQ(abandoned.open(at("out").string()), "");
    abandoned.out().write("half");
    abandoned.abandon();
    EXPECT_EQ(abandoned.finish(), "no file is open");
  }
  {
    AtomicFile destroyed;  // its end abandons it
    ASSERT_EQ(destroyed.open(at("out").string()), "");
    destroyed.out().write("half");
  }
  AtomicFile refused;
  EXPECT_EQ(refused.open(at("folder").string()), "it is a folder");
  EXPECT_EQ(refused.open(at("missing/out").string()), "No such file or directory");
  fs::create_symlink("loop", at("loop"));
  EXPECT_EQ(refused.open(at("loop").string()), "Too many levels of symbolic links");
  fs::remove(at("loop"));
  EXPECT_EQ(names_in(folder_.path()), before);
  EXPECT_EQ(read_all(at("out")), "old");
}

// A device or a pipe is written as it is: never replaced, and its errors
// are the file's.
TEST_F(AtomicFileTest, ADeviceOrAPipeIsWrittenInPlace) {
  ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
  const UniqueFd reader(::open(at("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  AtomicFile pipe;
  ASSERT_EQ(pipe.open(at("pipe").string()), "");
  pipe.out().write("through the pipe");
  ASSERT_EQ(pipe.finish(), "");
  char got[64] = {};
  EXPECT_EQ(::read(reader.get(), got, sizeof got), 16);
  EXPECT_EQ(std::string(got), "through the pipe");
  EXPECT_TRUE(fs::is_fifo(at("pipe")));
  EXPECT_EQ(names_in(folder_.path()), std::set<std::string>{"pipe"});

  // A full device: the error shows at the latest when the file is finished.
  AtomicFile full;
  ASSERT_EQ(full.open("/dev/full"), "");
  full.out().write("more than there is room for");
  EXPECT_EQ(full.finish(), "No space left on device");
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// The file is made with mode 0666 less the umask, as open(2) makes one.
TEST_F(AtomicFileTest, TheModeFollowsTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const mode_t saved = ::umask(mask);
    AtomicFile file;
    const std::string opened = file.open(at("out").string());
    ::umask(saved);
    ASSERT_EQ(opened, "");
    ASSERT_EQ(file.finish(), "");
    struct stat st {};
    ASSERT_EQ(::stat(at("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

}  // namespace
}  // namespace kestravo::preview
