#include "base/ascii_case.h"

#include <gtest/gtest.h>

#include <string>

namespace kestravo {
namespace {

TEST(AsciiCaseTest, OnlyTheAsciiLettersChange) {
  struct {
    std::string text;
    std::string upper;
  } const kCases[] = {
      {"", ""},
      {"azAZ09", "AZAZ09"},
      {"@[`{", "@[`{"},                            // the neighbours of both alphabets
      {"\x81\xE1\xA4", "\x81\xE1\xA4"},            // CP437 u umlaut, sharp s, n tilde
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9"},  // UTF-8 e acute around a t
      {std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const auto& c : kCases) EXPECT_EQ(ascii_upper_case(c.text), c.upper) << c.text;
}

}  // namespace
}  // namespace kestravo
