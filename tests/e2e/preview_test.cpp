// The preview tool as built: the line the printer had not printed is lost at
// CAN, and the picture shows only what was printed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_folder.h"

namespace kestravo {
namespace {

#ifdef KESTRAVO_PREVIEW_BINARY
// Runs the tool with --grid on the printout; returns the picture's bytes, or
// "" when it did not exit 0.
std::string grid_picture(const test_support::TempFolder& folder, const std::string& name,
                         const std::string& printout) {
  const std::string in = folder.write_file(name + ".prn", printout);
  const std::string out = folder.path() + "/" + name + ".png";
  if (test_support::run_command({KESTRAVO_PREVIEW_BINARY, "--grid", in, out}).status != 0)
    return "";
  std::ifstream file(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

TEST(PreviewBinary, CanDropsTheUnprintedPartOfTheLine) {
  const test_support::TempFolder folder("kestravo-e2e");
  ASSERT_TRUE(folder.ok());
  // Two 60 dpi passes 8/72 inch apart; before the second's line end, a
  // stray image of 3 columns is cancelled.
  const std::string spacing =
      "\x1b"
      "A\x08";
  const std::string first = std::string("\x1bK\x04\x00", 4) + "\xff\x81\x81\xff";
  const std::string second = std::string("\x1bK\x02\x00", 4) + "\x18\x18";
  const std::string stray = std::string("\x1bK\x03\x00", 4) + "\x7e\x7e\x7e";
  const std::string with_can =
      grid_picture(folder, "can", spacing + first + "\r\n" + stray + "\x18" + second + "\r\n");
  const std::string clean =
      grid_picture(folder, "clean", spacing + first + "\r\n" + second + "\r\n");
  const std::string without_can =
      grid_picture(folder, "kept", spacing + first + "\r\n" + stray + "\r" + second + "\r\n");
  ASSERT_FALSE(clean.empty());
  EXPECT_TRUE(with_can == clean) << "the cancelled columns are not on the picture";
  EXPECT_FALSE(without_can == clean) << "printed by CR, the same columns are";
}
#endif

}  // namespace
}  // namespace kestravo
