#include "preview/output/png_output.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/one_cpu.h"

namespace kestravo::preview {
namespace {

// A colour picture of several deflate segments, its rows hard to pack (so
// that segments are still being deflated when a picture is dropped).
constexpr PngPicture kPicture{1200, 1200, 360, 360, true, 8};

std::vector<std::uint8_t> row_of(int y) {
  std::vector<std::uint8_t> row(png_row_bytes(kPicture));
  std::uint32_t state = 2654435761u * static_cast<std::uint32_t>(y + 1);
  for (std::uint8_t& byte : row) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return row;
}

std::string write_rows(PngFile& png, int rows, bool finish) {
  std::string bytes;
  EXPECT_EQ(png.open(
                [&](const std::uint8_t* data, std::size_t n) {
                  bytes.append(reinterpret_cast<const char*>(data), n);
                  return std::string();
                },
                kPicture),
            "");
  for (int y = 0; y < rows; ++y) EXPECT_EQ(png.write_row(row_of(y).data()), "");
  if (finish) {
    EXPECT_EQ(png.finish(), "");
  } else {
    png.abandon();
  }
  return bytes;
}

// One writer makes picture after picture, its compressing threads kept
// between them: a picture dropped halfway, with segments in hand, leaves
// nothing behind in the next, which is the same file a new writer makes; on
// one CPU, where the drawing thread packs, and on several.
TEST(PngFile, APictureAfterOneDroppedHalfwayIsTheSameAsAFreshOne) {
  for (const bool one : {true, false}) {
    SCOPED_TRACE(one ? "one CPU" : "every CPU");
    std::optional<test_support::OnOneCpu> one_cpu;
    if (one) {
      one_cpu.emplace();
      ASSERT_TRUE(one_cpu->pinned());
    }
    std::string fresh;
    {
      PngFile png;
      fresh = write_rows(png, kPicture.height, true);
    }
    PngFile png;
    write_rows(png, kPicture.height * 3 / 4, false);
    const std::string again = write_rows(png, kPicture.height, true);
    const std::string third = write_rows(png, kPicture.height, true);
    EXPECT_GT(fresh.size(), std::size_t{4} << 20);
    EXPECT_TRUE(again == fresh);
    EXPECT_TRUE(third == fresh);
  }
}

}  // namespace
}  // namespace kestravo::preview
