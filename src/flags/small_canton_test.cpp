#include "flags/small_canton.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kestravo {
namespace {

// The small canton drawn from its rules, dot by dot: 72 columns by 32 dot
// rows (x and y from 1), solid on rows 1 to 28 but for 50 plus-shaped
// stars, unprinted on rows 29 to 32 but for column 1.
std::array<std::array<bool, 73>, 33> draw_small_canton() {
  std::array<std::array<bool, 73>, 33> printed{};
  for (int y = 1; y <= 32; ++y) {
    for (int x = 1; x <= 72; ++x) printed[y][x] = y <= 28 || x == 1;
  }
  auto star = [&](int c, int y) {
    printed[y - 1][c] = printed[y - 1][c + 1] = false;
    printed[y + 1][c] = printed[y + 1][c + 1] = false;
    for (int x = c - 2; x <= c + 3; ++x) printed[y][x] = false;
  };
  int stars = 0;
  for (int y : {3, 9, 15, 21, 26}) {
    for (int c : {6, 18, 30, 42, 54, 66}) star(c, y), ++stars;
  }
  for (int y : {6, 12, 18, 24}) {
    for (int c : {12, 24, 36, 48, 60}) star(c, y), ++stars;
  }
  EXPECT_EQ(stars, 50);
  return printed;
}

TEST(SmallCantonTest, ConstantsAreTheStarFieldDrawnFromItsRules) {
  const auto printed = draw_small_canton();
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE("pass " + std::to_string(k));
    std::string expected;
    for (int x = 1; x <= 72; ++x) {
      unsigned byte = 0;
      for (int r = 0; r < 8; ++r) {
        if (printed[8 * (k - 1) + 1 + r][x]) byte |= 0x80u >> r;
      }
      expected.push_back(static_cast<char>(byte));
    }
    // The fourth string leaves out column 1; the job sends 0xFF for it.
    if (k == 4) {
      ASSERT_EQ(expected[0], '\xff');
      expected.erase(0, 1);
    }
    EXPECT_EQ(small_canton_pass(k), expected);
  }
}

}  // namespace
}  // namespace kestravo
