/*
 * Runs parse_positive_integer over a table of texts and upper limits, where nullopt stands for a
 * refused text.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace kestravo {
namespace {

TEST(ParsePositiveIntegerTest, Cases) {
  struct Case {
    const char* text;
    int most;
    std::optional<int> value;
  };
  // Neighbouring values straddle each limit: 65535 passes with a limit of 65535 and 65536 does
  // not, and 2147483648 is one more than a 32-bit int holds. Leading zeros are plain decimal
  // digits, so 0042 is 42.
  const Case kCases[] = {
      {"1", INT_MAX, 1},
      {"10000", INT_MAX, 10000},
      {"0042", INT_MAX, 42},
      {"2147483647", INT_MAX, INT_MAX},
      {"2147483648", INT_MAX, std::nullopt},
      {"99999999999999999999", INT_MAX, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"0", INT_MAX, std::nullopt},
      {"", INT_MAX, std::nullopt},
      {"-1", INT_MAX, std::nullopt},
      {"+1", INT_MAX, std::nullopt},
      {" 1", INT_MAX, std::nullopt},
      {"1 ", INT_MAX, std::nullopt},
      {"1x", INT_MAX, std::nullopt},
      {"1.0", INT_MAX, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_positive_integer(c.text, c.most), c.value);
  }
}

}  // namespace
}  // namespace kestravo
