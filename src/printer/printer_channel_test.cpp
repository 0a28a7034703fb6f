#include "printer/printer_channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "printer/fake_port.h"

namespace kestravo {
namespace {

using ::testing::Test;

// A channel on a recording port that the test keeps a handle on.
class ChannelTest : public Test {
 protected:
  // Runs the statement and returns the code it raised, or 0.
  template <typename F>
  int code_of(F statement) {
    try {
      statement();
    } catch (const StepFailure& failure) {
      return static_cast<int>(failure.code());
    }
    return 0;
  }

  RecordingPort port_object_;
  RecordingPort* port_ = &port_object_;
  std::unique_ptr<PrinterChannel> channel_ = std::make_unique<PrinterChannel>(port_object_);
};

const std::string kCrLf = "\r\n";

TEST_F(ChannelTest, StatementsContinueOneLineUntilALineEnd) {
  channel_->set_width(255);
  channel_->print_items({"a"});
  channel_->print_items({"b", "", "cd"});
  channel_->print_line({"e"});
  channel_->print_line();
  channel_->print_line({""});
  EXPECT_EQ(port_->received, "abcde" + kCrLf + kCrLf + kCrLf);
  EXPECT_EQ(port_->open_count, 1);
  // One write per statement, not per byte or per item.
  EXPECT_EQ(port_->write_calls, 5);
}

TEST_F(ChannelTest, StatementWithoutBytesOpensNothing) {
  channel_->print_items({});
  channel_->print_items({"", ""});
  EXPECT_EQ(port_->open_attempts, 0);
  EXPECT_EQ(port_->write_calls, 0);
  EXPECT_EQ(port_->received, "");
}

TEST_F(ChannelTest, WidthEightyWrapsPrintableBytesOnly) {
  ASSERT_EQ(channel_->width(), 80);
  channel_->print_line({std::string(100, '\xFF')});
  EXPECT_EQ(port_->received, std::string(80, '\xFF') + kCrLf + std::string(20, '\xFF') + kCrLf);
  port_->received.clear();
  // Bytes below 32 leave the column alone, so nothing is added.
  channel_->print_line({std::string(100, '\0')});
  EXPECT_EQ(port_->received, std::string(100, '\0') + kCrLf);
  EXPECT_EQ(channel_->column(), 0);
}

TEST_F(ChannelTest, FitRuleStartsANewLineBeforeAnItemThatDoesNotFit) {
  channel_->set_width(10);
  channel_->print_items({"abcdef"});
  channel_->print_items({"ghijk"});  // 5 > 10 - 6: a new line first
  EXPECT_EQ(port_->received, "abcdef" + kCrLf + "ghijk");
  EXPECT_EQ(channel_->column(), 5);
  port_->received.clear();
  // An item that fits exactly is not moved, and the byte that fills the line ends it.
  channel_->print_items({"lmnop"});
  EXPECT_EQ(port_->received, "lmnop" + kCrLf);
  EXPECT_EQ(channel_->column(), 0);
}

TEST_F(ChannelTest, WidthNoLimitSendsEveryByteValueUnchanged) {
  channel_->set_width(255);
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  channel_->print_items({all});
  channel_->print_items({std::string(1000, '\xFF')});
  EXPECT_EQ(port_->received, all + std::string(1000, '\xFF'));
}

TEST_F(ChannelTest, ColumnRules) {
  channel_->set_width(255);
  struct {
    const char* name;
    std::uint8_t start;  // column before
    std::string bytes;
    std::uint8_t expected;
  } cases[] = {
      {"printable adds one", 0, "ab", 2},
      {"wraps from 255 to 0", 254, "ab", 0},
      {"carriage return", 40, "\r", 0},
      {"backspace takes one", 3, "\b", 2},
      {"backspace stops at 0", 0, "\b", 0},
      {"line feed and escape change nothing", 7, "\n\x1B", 7},
      // Several bytes in one piece: the column is the same as byte by byte.
      {"only what follows the last carriage return", 10, "abc\rde\rf", 1},
      {"a carriage return among bit-image bytes", 5, "\xFF\r\xFF\xFF", 2},
      {"backspaces among printable bytes", 0, "ab\bc\b\bd", 1},
      {"backspace right after a carriage return", 9, "xy\r\bz", 1},
      {"a long piece wraps as often as it passes 255", 0, std::string(300, 'x'), 44},
      {"control bytes between printable ones", 250,
       std::string("a\0b\nc\x1B"
                   "d \x1F"
                   "f",
                   10),
       0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Reach the start column with a carriage return and printable bytes.
    channel_->print_items({"\r" + std::string(row.start, 'x')});
    ASSERT_EQ(channel_->column(), row.start);
    channel_->print_items({row.bytes});
    EXPECT_EQ(channel_->column(), row.expected);
  }
}

TEST_F(ChannelTest, SetWidthOutsideRangeRaisesAndKeepsWidth) {
  for (int bad : {0, -1, 256, 1000}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(code_of([&] { channel_->set_width(bad); }), 5);
    EXPECT_EQ(channel_->width(), 80);
  }
  channel_->set_width(1);
  EXPECT_EQ(channel_->width(), 1);
  channel_->set_width(255);
  EXPECT_EQ(channel_->width(), 255);
}

TEST(CommandBuilders, Bytes) {
  struct {
    const char* name;
    std::string built;
    std::string expected;
  } cases[] = {
      // ESC A n
      {"line spacing 8", cmd_line_spacing(8), {27, 65, 8}},
      // ESC K nL nH, the count low byte first; counts whose low byte is a control code
      {"60 dpi 269", cmd_image_60(269), {27, 75, 13, 1}},
      {"60 dpi 265", cmd_image_60(265), {27, 75, 9, 1}},
      {"60 dpi 266", cmd_image_60(266), {27, 75, 10, 1}},
      {"60 dpi 282", cmd_image_60(282), {27, 75, 26, 1}},
      {"60 dpi 54", cmd_image_60(54), {27, 75, 54, 0}},
      {"60 dpi 65535", cmd_image_60(65535), {27, 75, '\xFF', '\xFF'}},
      // ESC L nL nH
      {"120 dpi 320", cmd_image_120(320), {27, 76, 64, 1}},
      {"120 dpi 448", cmd_image_120(448), {27, 76, '\xC0', 1}},
      // ESC @
      {"reset", cmd_reset(), {27, 64}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.built, row.expected);
  }
}

TEST_F(ChannelTest, CountBytesReachThePrinterUnchangedAtNoLimit) {
  channel_->set_width(255);
  channel_->print_items({cmd_image_60(269), cmd_image_60(265), cmd_image_60(266), cmd_image_60(282),
                         cmd_image_120(320)});
  EXPECT_EQ(port_->received, std::string({27, 75, 13, 1,  27, 75, 9,  1,  27, 75,
                                          10, 1,  27, 75, 26, 1,  27, 76, 64, 1}));
}

// The retry of a cut-off statement, as the error trap performs it.
struct Statement {
  Items items;
  bool end_line;
};

// A short job at the start-up width: line wraps, an inserted line end and a
// pass-like statement with control bytes among its columns.
const std::vector<Statement> kJob = {
    // 0-2: abc; the column is 3.
    {{"abc"}, false},
    // 3-4: CR LF (100 does not fit behind column 3), 5-84: 80 x, 85-86: CR LF
    // (the line is full), 87-106: 20 x, 107-108: the statement's CR LF.
    {{std::string(100, 'x')}, true},
    // 109-112: ESC K 13 1, 113-142: 30 CR.
    {{cmd_image_60(269), std::string(30, '\r')}, false},
    // 143-212: 70 y, 213-214: CR LF (15 does not fit behind column 70),
    // 215-229: 15 z, 230-231: CR LF.
    {{std::string(70, 'y'), "zzzzzzzzzzzzzzz"}, true},
};

// Runs the job, issuing a statement again after each fault; returns the codes raised.
std::vector<int> run_with_retries(PrinterChannel& channel, const std::vector<Statement>& job) {
  std::vector<int> codes;
  for (const Statement& statement : job) {
    for (int attempt = 1;; ++attempt) {
      try {
        if (statement.end_line) {
          channel.print_line(statement.items, attempt);
        } else {
          channel.print_items(statement.items, attempt);
        }
        break;
      } catch (const StepFailure& failure) {
        codes.push_back(static_cast<int>(failure.code()));
        if (codes.size() > 20) return codes;  // a runaway retry loop
      }
    }
  }
  return codes;
}

TEST(ChannelRetry, CutOffStatementContinuesWithTheFirstByteNotSent) {
  RecordingPort reference_port;
  PrinterChannel reference(reference_port);
  ASSERT_TRUE(run_with_retries(reference, kJob).empty());
  const std::string expected = reference_port.received;
  ASSERT_EQ(expected.size(), 3 + 106 + 34 + 89);

  struct {
    const char* name;
    std::size_t byte_index;  // in the whole stream
    ErrorCode code;
    int times;
  } cases[] = {
      {"first byte of the job", 0, ErrorCode::kDeviceTimeout, 1},
      {"a line end added by the fit rule", 3, ErrorCode::kOutOfPaper, 1},
      {"inside the first line of a statement", 50, ErrorCode::kOutOfPaper, 1},
      {"the line end after a full line", 85, ErrorCode::kDeviceFault, 1},
      {"after the inserted line end", 87, ErrorCode::kDeviceIoError, 1},
      {"the count byte 13", 111, ErrorCode::kOutOfPaper, 1},
      {"the line feed added by the fit rule", 214, ErrorCode::kDeviceTimeout, 1},
      {"the statement's own line end", 230, ErrorCode::kDeviceTimeout, 1},
      {"the last byte, three times over", 231, ErrorCode::kDeviceUnavailable, 3},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RecordingPort port;
    PrinterChannel channel(port);
    port.fail_at(row.byte_index, row.code, row.times);
    const std::vector<int> codes = run_with_retries(channel, kJob);
    EXPECT_EQ(codes, std::vector<int>(row.times, static_cast<int>(row.code)));
    // Every byte once, in order, and the line position as without the fault.
    EXPECT_EQ(port.received, expected);
    EXPECT_EQ(channel.column(), reference.column());
  }
}

TEST_F(ChannelTest, ColumnAfterAFaultCountsOnlyTheBytesSent) {
  port_->fail_at(85, ErrorCode::kOutOfPaper);
  // 80 x, CR LF (the column back to 0), then 3 more x before the fault.
  EXPECT_EQ(code_of([&] { channel_->print_items({std::string(100, 'x')}); }), 27);
  EXPECT_EQ(port_->received, std::string(80, 'x') + kCrLf + "xxx");
  EXPECT_EQ(channel_->column(), 3);
  EXPECT_TRUE(port_->is_open());
}

TEST_F(ChannelTest, ADifferentStatementAbandonsTheCutOffOne) {
  channel_->set_width(255);
  port_->fail_at(2, ErrorCode::kOutOfPaper);
  EXPECT_EQ(code_of([&] { channel_->print_line({"abcd"}); }), 27);
  channel_->print_line({"wxyz"});
  // A later statement that happens to equal the abandoned one is sent whole.
  channel_->print_line({"abcd"});
  EXPECT_EQ(port_->received, "ab" + ("wxyz" + kCrLf) + "abcd" + kCrLf);
}

TEST_F(ChannelTest, SameItemsWithAnotherLineEndChoiceIsADifferentStatement) {
  channel_->set_width(255);
  port_->fail_at(2, ErrorCode::kOutOfPaper);
  EXPECT_EQ(code_of([&] { channel_->print_line({"abcd"}); }), 27);
  channel_->print_items({"abcd"});
  EXPECT_EQ(port_->received, "ababcd");
}

// Whether a statement after a fault goes on where the cut-off one stopped
// or is sent whole is said by the error trap's attempt number, whatever its
// items: "abcd" CR LF is cut off after "ab" (`faults` times), then the
// statement runs.
TEST(ChannelRetry, TheAttemptNumberSaysWhetherTheStatementGoesOn) {
  struct Case {
    const char* name;
    int faults;
    bool at_line;  // a printer: a resumption goes first, then the job from its line
    Items items;
    int attempt;
    std::string received;
  } const kCases[] = {
      {"the retry", 1, false, {"abcd"}, 2, "abcd\r\n"},
      {"the third run, after a retry cut off at once", 2, false, {"abcd"}, 3, "abcd\r\n"},
      {"the same items as a new statement", 1, false, {"abcd"}, 1, "ababcd\r\n"},
      {"another statement", 1, false, {"wxyz"}, 1, "abwxyz\r\n"},
      {"the retry on a printer", 1, true, {"abcd"}, 2, "ab\x18\rabcd\r\n"},
      {"another statement on a printer", 1, true, {"wxyz"}, 1, "ab\x18\rabwxyz\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingPort port;
    port.at_line = c.at_line;
    port.fail_at(2, ErrorCode::kOutOfPaper, c.faults);
    PrinterChannel channel(port);
    channel.set_width(255);
    for (int attempt = 1; attempt <= c.faults; ++attempt) {
      EXPECT_THROW(channel.print_line({"abcd"}, attempt), StepFailure);
    }
    channel.print_line(c.items, c.attempt);
    EXPECT_EQ(port.received, c.received);
  }
}

TEST_F(ChannelTest, FailedOpenSendsNothingAndTheRetrySendsTheWholeStatement) {
  port_->fail_open(ErrorCode::kDeviceUnavailable, 2);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(code_of([&] { channel_->print_line({"abc"}, attempt); }), 68);
  }
  EXPECT_EQ(port_->write_calls, 0);
  EXPECT_FALSE(port_->is_open());
  channel_->print_line({"abc"}, 3);
  EXPECT_EQ(port_->received, "abc" + kCrLf);
  EXPECT_EQ(port_->open_attempts, 3);
  EXPECT_EQ(port_->open_count, 1);
}

TEST_F(ChannelTest, DeviceClosedAfterAFaultIsReopenedByTheRetry) {
  // A port that closes itself on a fault (a pipe whose reader left) is opened
  // again by the next byte, and the statement goes on where it stopped.
  channel_->set_width(255);
  port_->fail_at(3, ErrorCode::kDeviceUnavailable);
  EXPECT_EQ(code_of([&] { channel_->print_line({"abcdef"}); }), 68);
  port_->close();
  channel_->print_line({"abcdef"}, 2);
  EXPECT_EQ(port_->received, "abcdef" + kCrLf);
  EXPECT_EQ(port_->open_count, 2);
}

// A small graphics job as the flag jobs send it: the reset and line
// spacing, graphics lines of image commands, a caption line.
void send_graphics_job(PrinterChannel& channel) {
  channel.set_width(255);
  channel.print_items({cmd_reset(), cmd_line_spacing(8)});
  for (int line = 0; line < 3; ++line) {
    channel.print_items({cmd_image_60(6), std::string(6, static_cast<char>(0x41 + line))});
    channel.print_items({cmd_image_60(4), std::string(4, '\x7f')});
    channel.print_line();
  }
  channel.print_line({"  A CAPTION LINE"});
  channel.finish();
}

// Runs each step with ENTER after each fault (the same statement again), at
// most four tries a step; returns the faults met.
int retry_steps(const std::vector<std::function<void(int attempt)>>& steps) {
  int faults = 0;
  for (const auto& step : steps) {
    for (int attempt = 1; attempt <= 4; ++attempt) {
      try {
        step(attempt);
        break;
      } catch (const StepFailure&) {
        ++faults;
      }
    }
  }
  return faults;
}

// The graphics job of send_graphics_job, with ENTER after each fault.
int run_graphics_job_with_retries(PrinterChannel& channel) {
  channel.set_width(255);
  const std::vector<std::function<void(int attempt)>> steps = {
      [&](int a) {
        channel.print_items({cmd_reset(), cmd_line_spacing(8)}, a);
      },
      [&](int a) {
        channel.print_items({cmd_image_60(6), std::string(6, 'A')}, a);
      },
      [&](int a) {
        channel.print_items({cmd_image_60(4), std::string(4, '\x7f')}, a);
      },
      [&](int a) { channel.print_line({}, a); },
      [&](int a) {
        channel.print_items({cmd_image_60(6), std::string(6, 'B')}, a);
      },
      [&](int a) {
        channel.print_items({cmd_image_60(4), std::string(4, '\x7f')}, a);
      },
      [&](int a) { channel.print_line({}, a); },
      [&](int a) {
        channel.print_items({cmd_image_60(6), std::string(6, 'C')}, a);
      },
      [&](int a) {
        channel.print_items({cmd_image_60(4), std::string(4, '\x7f')}, a);
      },
      [&](int a) { channel.print_line({}, a); },
      [&](int a) { channel.print_line({"  A CAPTION LINE"}, a); },
      [&](int) { channel.finish(); },
  };
  return retry_steps(steps);
}

TEST(ChannelResume, APrinterGetsTheResumptionThenTheJobFromItsLine) {
  RecordingPort clean;
  PrinterChannel reference(clean);
  send_graphics_job(reference);
  const std::string job = clean.received;
  // What the printer must get after a fault at byte `cut` with `window` bytes
  // unconfirmed: the bytes before the cut, then what the resume rule gives.
  const auto expected_after = [&](std::size_t cut, std::size_t window) {
    ResumeTracker tracker;
    tracker.sent(std::string_view(job).substr(0, cut));
    const ResumeTracker::Resume resume = tracker.after_fault(cut - window, cut);
    return job.substr(0, cut) + resume.prefix + job.substr(resume.from);
  };
  for (const std::size_t window : {0, 3}) {
    for (std::size_t cut = window; cut < job.size(); ++cut) {
      SCOPED_TRACE("window " + std::to_string(window) + ", cut at " + std::to_string(cut));
      RecordingPort port;
      port.at_line = true;
      port.unconfirmed_count = window;
      port.fail_at(cut, ErrorCode::kDeviceTimeout);
      PrinterChannel channel(port);
      EXPECT_EQ(run_graphics_job_with_retries(channel), 1);
      const std::string expected = expected_after(cut, window);
      EXPECT_TRUE(port.received == expected)
          << port.received.size() << " bytes, not " << expected.size();
    }
  }
  // Without a fault the stream is the job's, byte for byte.
  RecordingPort port;
  port.at_line = true;
  PrinterChannel channel(port);
  EXPECT_EQ(run_graphics_job_with_retries(channel), 0);
  EXPECT_EQ(port.received, job);
}

TEST(ChannelResume, AFaultInsideTheResumptionResumesAgainFromTheSameLine) {
  RecordingPort clean;
  PrinterChannel reference(clean);
  send_graphics_job(reference);
  const std::string job = clean.received;
  const std::size_t cut = job.find('B') + 2;  // inside the second line's columns
  ResumeTracker tracker;
  tracker.sent(std::string_view(job).substr(0, cut));
  const ResumeTracker::Resume resume = tracker.after_fault(cut, cut);

  RecordingPort port;
  port.at_line = true;
  port.fail_at(cut, ErrorCode::kDeviceTimeout);
  // The second fault two bytes into the resumption's prefix.
  port.fail_at(cut + 2, ErrorCode::kDeviceUnavailable);
  PrinterChannel channel(port);
  EXPECT_EQ(run_graphics_job_with_retries(channel), 2);
  const ResumeTracker::Resume again = tracker.after_fault(cut, cut);
  EXPECT_EQ(again.from, resume.from);
  EXPECT_EQ(port.received, job.substr(0, cut) + resume.prefix.substr(0, 2) + again.prefix +
                               job.substr(again.from));
}

TEST(ChannelResume, TheEndOfTheJobCutOffResumesBeforeItWaitsAgain) {
  RecordingPort clean;
  PrinterChannel reference(clean);
  send_graphics_job(reference);
  const std::string job = clean.received;
  RecordingPort port;
  port.at_line = true;
  port.unconfirmed_count = 10;  // the caption line's end may not have arrived
  port.finish_fault_times = 1;
  PrinterChannel channel(port);
  EXPECT_EQ(run_graphics_job_with_retries(channel), 1);
  ResumeTracker tracker;
  tracker.sent(job);
  const ResumeTracker::Resume resume = tracker.after_fault(job.size() - 10, job.size());
  EXPECT_EQ(resume.from, job.find("  A CAPTION"));
  EXPECT_EQ(port.received, job + resume.prefix + job.substr(resume.from));
}

// A caption line far longer than what the channel hands the tracker at a
// time, and the port's window of unconfirmed bytes reaching into it, before
// it, or across a step: after a fault at the job's end, or inside the line,
// the printer gets what a tracker that saw the whole job at once gives.
TEST(ChannelResume, ALongCaptionLineResumesAsIfTheTrackerSawItWhole) {
  const std::string line = std::string(300'001, 'x') + "\t" + std::string(400'000, 'y');
  const auto run = [&](PrinterChannel& channel) {
    channel.set_width(255);
    const std::vector<std::function<void(int attempt)>> steps = {
        [&](int a) {
          channel.print_items({cmd_reset(), cmd_line_spacing(8)}, a);
        },
        [&](int a) {
          channel.print_items({cmd_image_60(6), std::string(6, 'A')}, a);
        },
        [&](int a) { channel.print_line({}, a); },
        [&](int a) { channel.print_line({line}, a); },
        [&](int a) { channel.print_line({"  A CAPTION LINE"}, a); },
        [&](int) { channel.finish(); },
    };
    return retry_steps(steps);
  };
  RecordingPort clean;
  PrinterChannel reference(clean);
  run(reference);
  const std::string job = clean.received;
  const std::size_t line_at = job.find('x');
  struct Case {
    const char* name;
    std::size_t window;
    std::size_t cut;  // the byte that fails; the job's size: its end fails
  } const kCases[] = {
      {"the end, nothing unconfirmed", 0, job.size()},
      {"the end, the last caption line unconfirmed", 10, job.size()},
      {"the end, the long line's last pass unconfirmed", 20, job.size()},
      {"the end, most of the long line unconfirmed", 500'000, job.size()},
      {"the end, the whole long line unconfirmed", job.size() - line_at + 1, job.size()},
      {"inside the long line, one step in", 100, line_at + (256U << 10) + 7},
      {"inside the long line, past the tab", 300'000, line_at + 600'000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResumeTracker tracker;
    tracker.sent(std::string_view(job).substr(0, c.cut));
    const ResumeTracker::Resume resume = tracker.after_fault(c.cut - c.window, c.cut);
    const std::string expected = job.substr(0, c.cut) + resume.prefix + job.substr(resume.from);

    RecordingPort port;
    port.at_line = true;
    port.unconfirmed_count = c.window;
    if (c.cut < job.size()) {
      port.fail_at(c.cut, ErrorCode::kDeviceTimeout);
    } else {
      port.finish_fault_times = 1;
    }
    PrinterChannel channel(port);
    EXPECT_EQ(run(channel), 1);
    EXPECT_TRUE(port.received == expected)
        << port.received.size() << " bytes, not " << expected.size() << "; resumed from "
        << resume.from << ", the line at " << line_at;
  }
}

TEST_F(ChannelTest, CloseSendsNothing) {
  channel_->print_items({"a"});
  channel_->close();
  channel_->close();
  EXPECT_EQ(port_->received, "a");
  EXPECT_EQ(port_->close_count, 1);
  EXPECT_FALSE(port_->is_open());
}

}  // namespace
}  // namespace kestravo
