/*
 * Checks how printer values map to ports by using the ports, and that a configured printer is
 * chosen without a reason. The port tests work on a temporary folder or on paths expected not to
 * open, so they need no printer.
 */
#include "printer/discovery/make_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/temp_folder.h"

namespace kestravo {
namespace {

namespace fs = std::filesystem;

const PortSettings kLongDeadline{std::chrono::milliseconds(5000)};

TEST(MakePort, AFileIsWrittenAndADevicePathIsNeverCreated) {
  const test_support::TempFolder folder{"kestravo-make-port"};
  ASSERT_TRUE(folder.ok());
  const fs::path dir = folder.path();
  auto file = make_port("file:" + (dir / "job.prn").string(), kLongDeadline);
  // An assertion that stops the test, because the write and read below mean nothing on a port that
  // failed to open.
  ASSERT_EQ(file->open(), std::nullopt);
  EXPECT_EQ(file->write("abc").accepted, 3u);
  file->close();
  std::ifstream in(dir / "job.prn", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");

  // Without the prefix a path is a device: never created.
  auto device = make_port((dir / "job2.prn").string(), kLongDeadline);
  EXPECT_EQ(device->open(), ErrorCode::kDeviceUnavailable);
  EXPECT_FALSE(fs::exists(dir / "job2.prn"));
}

TEST(MakePort, AValueThatStartsLikeAnUnknownUriNamesTheFormsTaken) {
  const std::string kNotAKind = "not a kind of printer this program knows";
  struct Case {
    const char* value;
    // Both kinds fail with the same error code, so only the text of final_problem() tells them
    // apart.
    bool unknown_form;  // false: a device path, which only fails to open
  } const kCases[] = {
      {"usb://EPSON/LX-800", true},
      {"parallel:/dev/lp0", true},
      {"lpd+tcp.x-1:queue", true},
      {"./usb:lp0", false},  // a device path with such a start, written ./NAME
      {"1usb:lp0", false},   // a scheme starts with a letter
      {":lp0", false},
      {"/nonexistent/usb:lp0", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    auto port = make_port(c.value, kLongDeadline);
    // Has to run before open(), which marks an unknown-form port as tried and makes its message
    // appear.
    EXPECT_EQ(port->final_problem(), "") << "nothing is said before it is used";
    EXPECT_EQ(port->open(), ErrorCode::kDeviceUnavailable);
    EXPECT_EQ(port->final_problem().find(kNotAKind) != std::string::npos, c.unknown_form)
        << port->final_problem();
  }
}

TEST(PrinterChoice, KestravoPrinterChoosesWithoutAReason) {
  Settings settings;
  settings.printer = "file:/tmp/out.prn";
  const PrinterChoice choice = printer_choice(settings);
  EXPECT_EQ(choice.value, "file:/tmp/out.prn");
  EXPECT_EQ(choice.why_default, "");
}

}  // namespace
}  // namespace kestravo
