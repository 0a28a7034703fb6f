#include "preview/output/adler32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace kestravo::preview {
namespace {

std::uint32_t zlib_adler(const std::vector<std::uint8_t>& data) {
  const uLong start = adler32(0, nullptr, 0);
  return static_cast<std::uint32_t>(adler32(start, data.data(), static_cast<uInt>(data.size())));
}

// Every way against zlib's: lengths about the step (16), the lanes (32) and
// the block (4096), and past zlib's own 5552 bytes between reductions; all
// 0xFF bytes give the largest sums, so that a sum that overflows shows.
TEST(Adler32, EveryWayGivesZlibsChecksumFedWholeOrInPieces) {
  const AdlerWay ways[] = {AdlerWay::kFastest, AdlerWay::kSsse3, AdlerWay::kLanes,
                           AdlerWay::kBytes};
  const std::size_t lengths[] = {0,    1,    15,   16,   17,   31,    32,      33,       63,
                                 4095, 4096, 4097, 5552, 8191, 65537, 1 << 20, 3'000'001};
  std::mt19937 random(20270104);
  for (const AdlerWay way : ways) {
    if (!adler_way_available(way)) {
      // Not a failure: this processor lacks it, and kFastest never picks it.
      std::cout << "[   INFO   ] way " << static_cast<int>(way) << " not on this processor\n";
      continue;
    }
    for (const std::size_t length : lengths) {
      for (const bool all_ones : {false, true}) {
        std::vector<std::uint8_t> data(length, 0xFF);
        if (!all_ones) {
          for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
        }
        SCOPED_TRACE("way " + std::to_string(static_cast<int>(way)) + ", " +
                     std::to_string(length) + (all_ones ? " bytes of 0xFF" : " random bytes"));
        const std::uint32_t expected = zlib_adler(data);
        Adler32 whole(way);
        whole.add(data.data(), data.size());
        EXPECT_EQ(whole.value(), expected);
        // Pieces of an odd size, so that blocks and steps start anywhere.
        Adler32 pieces(way);
        for (std::size_t at = 0; at < length; at += 1001) {
          pieces.add(data.data() + at, std::min<std::size_t>(1001, length - at));
        }
        EXPECT_EQ(pieces.value(), expected);
      }
    }
  }
}

// The SSSE3 way is there wherever the processor has it (the table above
// then tests it).
TEST(Adler32, TheSsse3WayIsAvailableWhereTheProcessorHasIt) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  EXPECT_EQ(adler_way_available(AdlerWay::kSsse3), __builtin_cpu_supports("ssse3") != 0);
#else
  EXPECT_FALSE(adler_way_available(AdlerWay::kSsse3));
#endif
}

}  // namespace
}  // namespace kestravo::preview
