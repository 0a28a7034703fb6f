#include "printer/printer_channel.h"

#include <gtest/gtest.h>

#include <string>

#include "printer/fake_port.h"

namespace kestravo {
namespace {

using ::testing::Test;

// A channel on a recording port that the test keeps a handle on.
class ChannelTest : public Test {
 protected:
  ChannelTest() {
    auto port = std::make_unique<RecordingPort>();
    port_ = port.get();
    channel_ = std::make_unique<PrinterChannel>(std::move(port));
  }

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

  RecordingPort* port_;
  std::unique_ptr<PrinterChannel> channel_;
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
      {"printable adds one", 0, "ab", 2},   {"wraps from 255 to 0", 254, "ab", 0},
      {"carriage return", 40, "\r", 0},     {"backspace takes one", 3, "\b", 2},
      {"backspace stops at 0", 0, "\b", 0}, {"line feed and escape change nothing", 7, "\n\x1B", 7},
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

}  // namespace
}  // namespace kestravo
