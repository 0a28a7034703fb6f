#include "preview/output/deflate_segment.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kestravo::preview {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// The data cut into segments of `piece` bytes, each packed on its own,
// joined one after another; the sizes of the packed segments beside.
Bytes pack(const Bytes& data, std::size_t piece, std::vector<std::size_t>* sizes = nullptr) {
  Bytes stream;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(piece, data.size() - at);
    const bool last = at + n == data.size();
    Bytes out(deflate_segment_bound(n));
    const std::size_t written = deflate_segment(data.data() + at, n, last, out.data());
    EXPECT_LE(written, out.size());
    if (sizes != nullptr) sizes->push_back(written);
    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written));
    at += n;
  } while (at < data.size());
  return stream;
}

// zlib's inflate of a raw deflate stream; false unless it ends the stream
// exactly at its last byte.
bool inflate_all(const Bytes& stream, Bytes* data) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  Bytes out(1 << 16);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    result = inflate(&z, Z_NO_FLUSH);
    data->insert(data->end(), out.begin(), out.end() - z.avail_out);
  }
  const bool whole = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

// Rows of a halftone-like picture: paper with dot patterns that repeat a
// few bytes on and on the rows below.
Bytes halftone(std::size_t rows, std::size_t width) {
  Bytes out;
  for (std::size_t y = 0; y < rows; ++y) {
    out.push_back(0);  // a PNG row's filter byte
    for (std::size_t x = 0; x < width; ++x) {
      const bool inked = ((x / 3 + y / 5) % 4 == 0) && x > width / 4;
      out.push_back(inked ? static_cast<std::uint8_t>(40 + (x + y) % 7) : 255);
    }
  }
  return out;
}

// Match lengths up to 258 (a random chunk of each length again one byte
// on; the shorter ones than the hash's 8 bytes go as bytes) and distances at
// the window's edge: a random chunk repeated 32767, 32768 and 32769 bytes on,
// with only blank paper (one hash slot) between, so that nothing else is
// matched instead.
Bytes repeats() {
  Bytes out = random_bytes(300, 1);
  for (std::size_t length = 3; length <= 258; ++length) {
    const Bytes chunk = random_bytes(length, static_cast<unsigned>(length));
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  const Bytes far = random_bytes(1000, 7);
  for (const std::size_t distance : {32767, 32768, 32769}) {
    out.insert(out.end(), far.begin(), far.end());
    out.insert(out.end(), distance - far.size(), 255);
    out.insert(out.end(), far.begin(), far.end());
  }
  return out;
}

TEST(DeflateSegment, SegmentsJoinedInflateToTheDataExactly) {
  struct Case {
    std::string name;
    Bytes data;
    std::size_t piece;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 1 << 20},
      {"one byte", {42}, 1 << 20},
      {"three bytes", {1, 2, 3}, 1 << 20},
      {"a long run", Bytes(200000, 255), 1 << 20},
      {"a long run in small segments", Bytes(200000, 255), 777},
      {"random, stored in several blocks", random_bytes(200000, 3), 1 << 20},
      {"random in segments", random_bytes(200000, 4), 65536},
      {"halftone rows", halftone(400, 3060), 1 << 20},
      {"halftone rows in segments", halftone(400, 3060), 100000},
      {"every length, far distances", repeats(), 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes back;
    ASSERT_TRUE(inflate_all(pack(c.data, c.piece), &back));
    EXPECT_TRUE(back == c.data) << back.size() << " bytes back of " << c.data.size();
  }
}

TEST(DeflateSegment, PacksPicturesSmallAndStoresWhatDoesNotPack) {
  std::vector<std::size_t> sizes;
  const Bytes picture = halftone(400, 3060);
  pack(picture, picture.size(), &sizes);
  EXPECT_LT(sizes.at(0), picture.size() / 10);
  // Random bytes cost their length and 5 bytes a stored block, no more.
  sizes.clear();
  const Bytes noise = random_bytes(200000, 5);
  pack(noise, noise.size(), &sizes);
  EXPECT_EQ(sizes.at(0), noise.size() + std::size_t{5} * 4);
}

// Picture rows of one kind: a filter byte, then `width` pixels of `pixel`.
Bytes rows_of(std::size_t rows, std::size_t width,
              const std::function<std::uint8_t(std::size_t, std::size_t)>& pixel) {
  Bytes out;
  for (std::size_t y = 0; y < rows; ++y) {
    out.push_back(0);
    for (std::size_t x = 0; x < width; ++x) out.push_back(pixel(x, y));
  }
  return out;
}

TEST(DeflateSegment, PacksNoLargerThanZlibsFastestLevel) {
  std::mt19937 random(9);
  Bytes greys(4096);
  for (auto& g : greys) g = static_cast<std::uint8_t>(random() % 6 * 51);
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case kCases[] = {
      {"blank paper", rows_of(340, 3060, [](std::size_t, std::size_t) { return 255; })},
      {"solid ink", rows_of(340, 3060, [](std::size_t, std::size_t) { return 0; })},
      {"halftone", halftone(340, 3060)},
      {"ink of a few greys at random",
       rows_of(340, 3060,
               [&](std::size_t x, std::size_t y) { return greys[(x * 7 + y * 13) % 4096]; })},
      {"random bytes", random_bytes(1 << 20, 11)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> sizes;
    pack(c.data, c.data.size(), &sizes);
    uLongf zlib_size = compressBound(static_cast<uLong>(c.data.size()));
    Bytes zlib_out(zlib_size);
    ASSERT_EQ(
        compress2(zlib_out.data(), &zlib_size, c.data.data(), static_cast<uLong>(c.data.size()), 1),
        Z_OK);
    // zlib's stream has a 2-byte header and a 4-byte checksum around its deflate.
    EXPECT_LE(static_cast<double>(sizes.at(0)), 1.1 * static_cast<double>(zlib_size - 6))
        << sizes.at(0) << " against " << zlib_size - 6;
  }
}

}  // namespace
}  // namespace kestravo::preview
