#include "flags/large_canton.h"

#include <array>
#include <cassert>
#include <cstddef>

namespace kestravo {

namespace {

// The star, 11 x 11: a full stop is an unprinted dot.
constexpr std::array<const char*, 11> kStarGlyph = {
    "#####.#####",  //
    "####...####",  //
    "####...####",  //
    "...........",  //
    "#.........#",  //
    "##.......##",  //
    "###.....###",  //
    "##.......##",  //
    "#....#....#",  //
    "#..#####..#",  //
    "#.#######.#",  //
};
constexpr int kGlyphSize = 11;

// Star lattice: 9 rows of stars 11 dot rows apart starting at dot row 8;
// rows 0, 2, .. hold 6 stars from column 11, rows 1, 3, .. 5 stars from
// column 34, in both cases 45 columns apart.
constexpr int kStarRows = 9;
constexpr int kFirstStarRowY = 8;
constexpr int kStarPeriod = 45;

constexpr int kRows = kLargeCantonPasses * 8;

using PassBytes = std::array<std::array<char, kLargeCantonColumns>, kLargeCantonPasses>;

// Every pass's bytes, worked out when the program is compiled: the job
// prints them right after its caption file is read, and has nothing to work
// out then.
consteval PassBytes canton_pass_bytes() {
  // printed[y][x]: the whole raster, then packed eight rows to a byte.
  std::array<std::array<bool, kLargeCantonColumns>, kRows> printed{};
  for (auto& row : printed) row.fill(true);
  for (int k = 0; k < kStarRows; ++k) {
    const int y0 = kFirstStarRowY + kGlyphSize * k;
    const bool even = k % 2 == 0;
    const int stars = even ? 6 : 5;
    const int first_x = even ? 11 : 34;
    for (int j = 0; j < stars; ++j) {
      const int x0 = first_x + kStarPeriod * j;
      for (int r = 0; r < kGlyphSize; ++r) {
        for (int c = 0; c < kGlyphSize; ++c) {
          if (kStarGlyph[r][c] == '.') printed[y0 + r][x0 + c] = false;
        }
      }
    }
  }
  PassBytes passes{};
  for (int p = 0; p < kLargeCantonPasses; ++p) {
    for (int x = 0; x < kLargeCantonColumns; ++x) {
      unsigned byte = 0;
      for (int r = 0; r < 8; ++r) {
        if (printed[8 * p + r][x]) byte |= 0x80u >> r;  // bit row 0 is the top dot
      }
      passes[p][x] = static_cast<char>(byte);
    }
  }
  return passes;
}

constexpr PassBytes kPassBytes = canton_pass_bytes();

}  // namespace

std::string_view large_canton_pass(int p) {
  assert(p >= 1 && p < kLargeCantonPasses);
  const auto& bytes = kPassBytes[static_cast<std::size_t>(p)];
  return {bytes.data(), bytes.size()};
}

}  // namespace kestravo
