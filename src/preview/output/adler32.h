// zlib's checksum of the picture data (adler32), kept up as the data comes.
// The sums are taken a block at a time in whichever of three ways the
// processor does fastest: 16 bytes a step with SSSE3, 32 lanes the compiler
// makes wide (AVX2 where there is one), or byte by byte. Each way gives the
// same value; a test may ask for one by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestravo::preview {

enum class AdlerWay {
  kFastest,  // the best this processor has
  kSsse3,    // x86-64 with SSSE3 only
  kLanes,
  kBytes,
};

// Whether this processor can take the sums that way.
bool adler_way_available(AdlerWay way);

class Adler32 {
 public:
  // `way` must be available.
  explicit Adler32(AdlerWay way = AdlerWay::kFastest);
  void add(const std::uint8_t* data, std::size_t size);
  std::uint32_t value() const { return b_ << 16 | a_; }

 private:
  // A block of n bytes with these sums comes after the data so far.
  void take(std::size_t n, std::uint32_t sum, std::uint32_t weighted);
  AdlerWay way_;
  std::uint32_t a_ = 1;
  std::uint32_t b_ = 0;
};

}  // namespace kestravo::preview
