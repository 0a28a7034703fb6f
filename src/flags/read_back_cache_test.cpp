/*
 * Checks that a lookup needs the same offset and count as the read that was kept, and that the
 * limit counts bytes brought back, not bytes asked for.
 */
#include "flags/read_back_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestravo {
namespace {

TEST(ReadBackCacheTest, APieceIsFoundByItsOffsetAndCountOnly) {
  ReadBackCache cache;
  cache.keep(0, 8, "abcdefgh", 8);
  cache.keep(8, 8, "ij", 2);  // the file's end: fewer bytes than asked for
  char to[8] = {};
  struct {
    off_t offset;
    std::size_t count;
    std::optional<std::string> found;
  } const kCases[] = {
      {0, 8, "abcdefgh"},   {8, 8, "ij"},          {0, 4, std::nullopt},
      {4, 8, std::nullopt}, {16, 8, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    const std::optional<std::size_t> n = cache.find(c.offset, c.count, to);
    ASSERT_EQ(n.has_value(), c.found.has_value());
    if (n) {
      // The buffer is reused: after the second case it holds "ijcdefgh", so only the first n bytes
      // are compared.
      EXPECT_EQ(std::string(to, *n), *c.found);
    }
  }
  cache.clear();
  EXPECT_FALSE(cache.find(0, 8, to));
}

TEST(ReadBackCacheTest, KeepsNoMoreThanItsLimit) {
  ReadBackCache cache;
  const std::string half(ReadBackCache::kLimit / 2, 'x');
  cache.keep(0, half.size(), half.data(), half.size());
  // One byte short of the second half: 16777215 of 16777216 bytes are now kept, which leaves room
  // for exactly one.
  cache.keep(1, half.size(), half.data(), half.size() - 1);
  // One byte more than the limit: not kept. Exactly up to it: kept.
  cache.keep(2, 2, "yz", 2);
  cache.keep(3, 1, "y", 1);
  char to[2] = {};
  EXPECT_FALSE(cache.find(2, 2, to));
  EXPECT_EQ(cache.find(3, 1, to), 1u);
}

}  // namespace
}  // namespace kestravo
