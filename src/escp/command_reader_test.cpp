#include "escp/command_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace kestravo::escp {
namespace {

// Each command, whole: the reader stays inside it up to its last byte and is
// back in the text after it, whatever the bytes' values would mean as text.
TEST(CommandReader, ReadsEachCommandToItsFullLength) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const auto with = [](const std::string& head, std::size_t data, char value = '\x0d') {
    return head + std::string(data, value);
  };
  const Case cases[] = {
      {"a reset", "\x1b@"},
      {"a line spacing",
       "\x1b"
       "A\x0d"},
      {"a right margin of 13, not a CR", "\x1bQ\x0d"},
      {"an unknown letter: two bytes", "\x1b\xf0"},
      {"double width for the line", "\x1b\x0e"},
      {"an image at 60 dpi", with(std::string("\x1bK\x02\x00", 4), 2)},
      {"an image at 120 dpi over a count's CR", with(std::string("\x1bL\x0d\x00", 4), 13)},
      {"a 9-pin density", with(std::string("\x1b*\x05\x03\x00", 5), 3)},
      {"a 24-pin density: three bytes a column", with(std::string("\x1b*\x21\x02\x00", 5), 6)},
      {"a nine-pin image: two bytes a column", with(std::string("\x1b^\x00\x02\x00", 5), 4)},
      {"tab stops ended by NUL", std::string("\x1b"
                                             "D\x08\x10\x00",
                                             5)},
      {"tab stops ended by one not above the one before",
       "\x1b"
       "D\x08\x0d\x04"},
      {"vertical tabs ended by NUL", std::string("\x1b"
                                                 "B\x0d\x0e\x00",
                                                 5)},
      {"16 vertical tabs need no NUL", with("\x1b"
                                            "B",
                                            16, '\x0a')},
      {"a channel's vertical tabs", std::string("\x1b"
                                                "b\x00\x0a\x00",
                                                5)},
      {"a form length in lines",
       "\x1b"
       "C\x0d"},
      {"a form length in inches", std::string("\x1b"
                                              "C\x00\x0b",
                                              4)},
      {"an extended command", with(std::string("\x1b(U\x02\x00", 5), 2)},
      {"two user-defined characters", with(std::string("\x1b&\x00"
                                                       "AB",
                                                       5),
                                           24)},
      {"raster graphics, plain", with(std::string("\x1b.\x00\x0a\x0a\x02\x10\x00", 8), 4)},
      {"raster graphics, coded: a literal run and a repeat",
       std::string("\x1b.\x01\x0a\x0a\x01\x20\x00", 8) + "\x01\x0d\x0a" + "\xff\x0d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderState reader;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      ASSERT_TRUE(i == 0 || !reader.in_text()) << "back in the text before byte " << i;
      reader = ReaderState::advance(reader, static_cast<unsigned char>(c.bytes[i]));
    }
    EXPECT_TRUE(reader.in_text());
  }
}

// A run of skipped bytes passed over at once ends where the bytes one at a
// time do.
TEST(CommandReader, ASkippedRunEndsWhereItsBytesDo) {
  ReaderState reader;
  for (const char c : std::string("\x1bK\x2c\x01", 4)) {
    reader = ReaderState::advance(reader, static_cast<unsigned char>(c));
  }
  ASSERT_TRUE(reader.skipping());
  ASSERT_TRUE(reader.in_image());
  EXPECT_EQ(reader.remaining, 300U);
  reader.skip(299);
  EXPECT_TRUE(reader.skipping());
  reader.skip(1);
  EXPECT_TRUE(reader.in_text());
}

}  // namespace
}  // namespace kestravo::escp
