#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "console/console.h"
#include "console/fake_terminal.h"
#include "flags/caption_file.h"
#include "flags/job_files.h"
#include "flags/jobs.h"
#include "printer/fake_port.h"
#include "recovery/recovery_handler.h"
#include "support/flag_streams.h"
#include "support/screen_texts.h"
#include "support/temp_folder.h"

namespace kestravo {
namespace {

namespace fs = std::filesystem;

using test_support::large_flag_job;
using test_support::small_flag_stream;

using test_support::kMessageA;
using test_support::kSmallFlagPrompt;
using test_support::large_flag_rows;
using test_support::screen_of;
using test_support::small_flag_rows;

// One program run in-process: the scripted terminal, the console, a recording
// printer port under the job's files, and the real recovery handler; a job is
// run to the program's end as the program runs its menu.
class JobRig {
 public:
  // Runs a job to the program's end; false if it stopped for want of input
  // instead.
  bool run_to_end(const std::function<void()>& job) {
    try {
      run_to_program_end(console_, files_, job);
      return true;
    } catch (const FakeTerminal::OutOfInput&) {
      return false;
    }
  }
  bool run_small() {
    return run_to_end([&] { run_small_flag_job(console_, files_, recovery_); });
  }
  bool run_large() {
    return run_to_end([&] { run_large_flag_job(console_, files_, recovery_); });
  }

  FakeTerminal& terminal() { return terminal_; }
  RecordingPort& port() { return port_; }
  CaptionFileState& caption_state() { return files_.caption_state(); }
  CaptionFile& caption() { return files_.caption_file(); }
  const Screen& screen() { return terminal_.last_shown(); }
  // Row r of the screen from column c, trailing blanks removed.
  std::string text_at(int row, int column = 1) {
    std::string text = screen().row_text(row).substr(column - 1);
    return text.erase(text.find_last_not_of(' ') + 1);
  }

 private:
  FakeTerminal terminal_;
  Console console_{terminal_};
  RecordingPort port_;
  JobFiles files_{port_};
  RecoveryHandler recovery_{console_, files_.caption_state()};
};

// ---------------------------------------------------------------------------
// The small flag

TEST(SmallFlagJobTest, PrintsTheFlagAtEachOffset) {
  struct {
    int v;
    int canton_low, canton_high;  // bit-image count bytes of the canton piece
    int stripe_low, stripe_high;  // and of a stripe-only pass
  } cases[] = {
      {1, 74, 0, 91, 0},    {60, 192, 0, 150, 0}, {92, 0, 1, 182, 0},   {97, 10, 1, 187, 0},
      {166, 148, 1, 0, 1},  {175, 166, 1, 9, 1},  {176, 168, 1, 10, 1}, {179, 174, 1, 13, 1},
      {192, 200, 1, 26, 1}, {390, 84, 3, 224, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("v = " + std::to_string(c.v));
    JobRig rig;
    rig.terminal().type(std::to_string(c.v) + "\r");
    ASSERT_TRUE(rig.run_small());
    const std::string& got = rig.port().received;
    EXPECT_EQ(got.size(), 835u + 11u * c.v);
    EXPECT_TRUE(got == small_flag_stream(c.v)) << "printer bytes differ";
    // The count bytes reach the printer as they are, even 9, 10, 13 and 26.
    ASSERT_GT(got.size(), 3u + 4u * (2 * c.v + 136) + 3u);
    EXPECT_EQ(static_cast<unsigned char>(got[5]), c.canton_low);
    EXPECT_EQ(static_cast<unsigned char>(got[6]), c.canton_high);
    const std::size_t stripe_command = 3 + 4 * (2 * c.v + 136);
    EXPECT_EQ(static_cast<unsigned char>(got[stripe_command + 2]), c.stripe_low);
    EXPECT_EQ(static_cast<unsigned char>(got[stripe_command + 3]), c.stripe_high);
    EXPECT_FALSE(rig.port().is_open()) << "the device is closed as the program ends";
  }
}

TEST(SmallFlagJobTest, InstructionsPromptAndEcho) {
  JobRig rig;
  rig.terminal().type("60\r");
  ASSERT_TRUE(rig.run_small());
  EXPECT_EQ(rig.screen().snapshot(),
            screen_of(small_flag_rows({{9, kSmallFlagPrompt + "60 60"}}), Screen::kRows));
  // The prompt, the typed 60, then the echo: a blank, 60, a blank.
  EXPECT_EQ(rig.screen().row_text(9).substr(0, 56),
            "Enter a number between 1 and 390 or ENTER to exit:60 60 ");
  EXPECT_EQ(rig.screen().cursor_row(), 10);
  EXPECT_EQ(rig.screen().cursor_column(), 1);
}

TEST(SmallFlagJobTest, EmptyEntryOrZeroEndsWithoutTouchingThePrinter) {
  for (const char* entry : {"\r", "0\r"}) {
    SCOPED_TRACE(entry);
    JobRig rig;
    rig.terminal().type(entry);
    ASSERT_TRUE(rig.run_small());
    EXPECT_EQ(rig.port().received, "");
    EXPECT_EQ(rig.port().open_attempts, 0);
  }
}

TEST(SmallFlagJobTest, OffsetsOutsideTheRangeAreTurnedAway) {
  for (const char* entry : {"391\r", "-5\r", "32767\r"}) {
    SCOPED_TRACE(entry);
    {
      JobRig rig;
      rig.terminal().type(entry);
      // The script ends at the key wait: the out-of-range screen is showing.
      ASSERT_FALSE(rig.run_small());
      EXPECT_EQ(rig.text_at(10, 26), "NUMBER MUST BE LESS THAN 390");
      EXPECT_EQ(rig.text_at(12, 27), "Press any key to continue.");
      EXPECT_EQ(rig.text_at(9), "");
      EXPECT_EQ(rig.port().open_attempts, 0);
    }
    // Any key brings the instructions and the prompt back for a new entry.
    JobRig rig;
    rig.terminal().type(entry);
    rig.terminal().type("x");
    rig.terminal().type("2\r");
    ASSERT_TRUE(rig.run_small());
    EXPECT_EQ(rig.screen().snapshot(),
              screen_of(small_flag_rows({{9, kSmallFlagPrompt + "2 2"}}), Screen::kRows));
    EXPECT_TRUE(rig.port().received == small_flag_stream(2)) << "printer bytes differ";
  }
}

TEST(SmallFlagJobTest, PrinterFaultIsRetriedWithEnter) {
  JobRig rig;
  // Byte 500 lies in the second canton pass's columns.
  rig.port().fail_at(500, ErrorCode::kDeviceTimeout);
  rig.terminal().type("60\r");
  rig.terminal().type("\r");
  ASSERT_TRUE(rig.run_small());
  EXPECT_EQ(rig.text_at(10), kMessageA);
  EXPECT_TRUE(rig.port().received == small_flag_stream(60)) << "printer bytes differ";
}

// ---------------------------------------------------------------------------
// The large flag

class LargeFlagJobTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.ok()) << "no temporary folder"; }
  const test_support::TempFolder folder_{"kestravo-flags"};
};

// Works in another directory for the length of a scope.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(LargeFlagJobTest, FlagWithoutCaption) {
  JobRig rig;
  rig.terminal().type("\r");
  ASSERT_TRUE(rig.run_large());
  EXPECT_EQ(rig.port().received.size(), 14109u);
  EXPECT_TRUE(rig.port().received == large_flag_job()) << "printer bytes differ";
  EXPECT_EQ(rig.caption().caption_count(), 0);
  // The instructions and the prompt stay on the screen.
  EXPECT_EQ(rig.screen().snapshot(), screen_of(large_flag_rows(), Screen::kRows));
}

TEST_F(LargeFlagJobTest, FlagWithTheCanonicalCaptionFile) {
  const std::string path = folder_.write_file(
      "caption.txt", "    ,\"This is line one\",\"This is line two\",,,,,\"This is line 7\"\r\n");
  JobRig rig;
  rig.terminal().type(path + "\r");
  ASSERT_TRUE(rig.run_large());
  EXPECT_EQ(rig.caption_state().path, path);
  EXPECT_FALSE(rig.caption().is_open());
  const std::string captions =
      "This is line one\r\nThis is line two\r\n\r\n\r\n\r\n\r\n"
      "This is line 7\r\n";
  EXPECT_EQ(rig.port().received.size(), 14109u + 18 + 18 + 4 * 2 + 16);
  EXPECT_TRUE(rig.port().received == large_flag_job() + captions) << "printer bytes differ";
}

TEST_F(LargeFlagJobTest, FileNotFoundScreen) {
  struct {
    const char* name;
    int length;      // of the typed path
    int column;      // where the message starts on row 10
    int second_row;  // of "PLEASE CHECK ..."
  } cases[] = {
      {"1 character", 1, 31, 12},
      {"61 characters", 61, 1, 12},
      {"62 characters: from column 1", 62, 1, 12},
      {"100 characters: wraps onto row 11", 100, 1, 12},
      {"150 characters: reaches row 12", 150, 1, 13},
  };
  const InDirectory here(folder_.path());  // so that a 1-character path names a missing file here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.length == 1 ? "q"
                                     : folder_.path() + "/" +
                                           std::string(c.length - folder_.path().size() - 1, 'm');
    ASSERT_EQ(path.size(), static_cast<std::size_t>(c.length));
    JobRig rig;
    rig.terminal().type(path + "\r");
    ASSERT_TRUE(rig.run_large());
    const std::string message = "CANNOT FIND FILE \"" + path + "\"";
    std::string shown = rig.text_at(10, c.column);
    for (int row = 11; row < c.second_row && shown.size() < message.size(); ++row) {
      shown += rig.text_at(row);
    }
    EXPECT_EQ(shown, message);
    if (c.column > 1) {
      EXPECT_EQ(rig.text_at(10).size(), c.column - 1 + message.size());
    }
    EXPECT_EQ(rig.text_at(c.second_row),
              std::string(19, ' ') + "PLEASE CHECK THE FILENAME AND TRY AGAIN.");
    EXPECT_EQ(rig.caption_state().open_error_flag, OpenErrorFlag::kClear);
    EXPECT_EQ(rig.port().received, "");
    EXPECT_EQ(rig.port().open_attempts, 0);
  }
}

TEST_F(LargeFlagJobTest, DamagedCaptionFileEndsBeforePrinting) {
  const std::string path =
      folder_.write_file("short.txt", "0,\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"\r\n");  // seven fields
  JobRig rig;
  rig.terminal().type(path + "\r");
  ASSERT_TRUE(rig.run_large());
  EXPECT_EQ(rig.text_at(10, 10), "Setup file " + path + " has been corrupted.");
  EXPECT_EQ(rig.port().received, "");
  EXPECT_EQ(rig.port().open_attempts, 0);
  EXPECT_FALSE(rig.caption().is_open());
}

// Opens that the recovery handler cannot pass over: its message (or none) and
// the wait;
// ESC then ends the program with nothing printed.
TEST_F(LargeFlagJobTest, OpenFailuresWaitForTheUser) {
  fs::create_directory(folder_.path() + "/sub");
  const InDirectory here(folder_.path());  // short paths keep the answer on the prompt's row
  struct {
    const char* name;
    std::string path;
    std::string row_21;  // what the recovery handler printed below the prompt
  } cases[] = {
      {"missing directory", "nowhere/caption.txt",
       "Invalid path: zumoini$ (EXAMPLE = ZUMO.EXE D:\\DIRECTRY\\MYFIL.INI)."},
      {"a directory", "sub", ""},
      {"a device", "/dev/zero", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig;
    rig.terminal().type(c.path + "\r");
    rig.terminal().type("\x1b");
    ASSERT_TRUE(rig.run_large());
    EXPECT_EQ(rig.text_at(21), c.row_21);
    EXPECT_EQ(rig.port().received, "");
  }
}

TEST_F(LargeFlagJobTest, PrinterFaultIsRetriedWithEnter) {
  JobRig rig;
  rig.port().fail_at(5000, ErrorCode::kOutOfPaper);
  rig.terminal().type("\r");
  rig.terminal().type("\r");
  ASSERT_TRUE(rig.run_large());
  // Behind the prompt's row, where the cursor stood after the empty answer.
  EXPECT_EQ(rig.text_at(21), kMessageA);
  EXPECT_TRUE(rig.port().received == large_flag_job()) << "printer bytes differ";
}

TEST_F(LargeFlagJobTest, EscAtAPrinterFaultEndsWithThePrinterClosedOnce) {
  JobRig rig;
  rig.port().fail_at(5000, ErrorCode::kOutOfPaper);
  rig.terminal().type("\r");
  rig.terminal().type("\x1b");
  ASSERT_TRUE(rig.run_large());
  EXPECT_EQ(rig.text_at(21), kMessageA);
  EXPECT_EQ(rig.port().received, large_flag_job().substr(0, 5000));
  EXPECT_FALSE(rig.port().is_open());
  EXPECT_EQ(rig.port().close_count, 1);
}

}  // namespace
}  // namespace kestravo
