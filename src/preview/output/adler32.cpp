// The checksum's sums: see adler32.h.
#include "preview/output/adler32.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>

namespace kestravo::preview {
namespace {

// zlib's checksum of the data (adler32) in blocks whose sums the compiler
// can make wide: over a block of n bytes the first sum grows by the bytes'
// sum and the second by n times the first sum before the block plus each
// byte weighted by its distance from the block's end. kAdlerBlock keeps the
// weighted sum of a block within 32 bits (255 n (n + 1) / 2 < 2^32).
constexpr std::uint32_t kAdlerBase = 65521;
constexpr std::size_t kAdlerBlock = 4096;

// Its bytes 32 at a time, in lanes by their place among the 32 (a block of
// whole lanes): each lane's plain sum, and the sum of the lane's sums before
// each step, give the weighted sum with no multiplying in the loop. The sums
// wrap at 32 bits as the result does, so only the result need fit.
constexpr std::size_t kAdlerLanes = 32;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__SANITIZE_ADDRESS__)
#define KESTRAVO_WIDE_ADLER __attribute__((target_clones("avx2", "default")))
#else
#define KESTRAVO_WIDE_ADLER
#endif

KESTRAVO_WIDE_ADLER void adler_lanes(const std::uint8_t* __restrict data, std::size_t n,
                                     std::uint32_t* sum, std::uint32_t* weighted) {
  std::array<std::uint32_t, kAdlerLanes> lane_sum{}, lane_before{};
  for (std::size_t at = 0; at < n; at += kAdlerLanes) {
    for (std::size_t k = 0; k < kAdlerLanes; ++k) lane_before[k] += lane_sum[k];
    for (std::size_t k = 0; k < kAdlerLanes; ++k) lane_sum[k] += data[at + k];
  }
  // A byte in lane k of step c (of m) is n - 32c - k from the block's end:
  // 32 (m - c) - k, and the lane's sum of (m - c) times its bytes is its
  // sums before each step plus its own sum.
  std::uint32_t plain = 0, weights = 0;
  for (std::size_t k = 0; k < kAdlerLanes; ++k) {
    plain += lane_sum[k];
    const auto lanes = static_cast<std::uint32_t>(kAdlerLanes);
    weights += lanes * (lane_before[k] + lane_sum[k]) - static_cast<std::uint32_t>(k) * lane_sum[k];
  }
  *sum = plain;
  *weighted = weights;
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KESTRAVO_SSSE3_ADLER 1
// The same sums 16 bytes a step with the processor's byte sums: PSADBW adds
// a step's bytes, PMADDUBSW and PMADDWD weigh them 16 down to 1 within the
// step, and the steps' sums before each step, times 16, weigh the steps.
__attribute__((target("ssse3"))) void adler_steps(const std::uint8_t* data, std::size_t n,
                                                  std::uint32_t* sum, std::uint32_t* weighted) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i ones = _mm_set1_epi16(1);
  __m128i plain = zero;   // the bytes' sum so far, in 32-bit lanes 0 and 2
  __m128i before = zero;  // plain before each step, added up
  __m128i within = zero;  // the bytes weighted within their step, 4 lanes
  for (std::size_t at = 0; at < n; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    before = _mm_add_epi32(before, plain);
    plain = _mm_add_epi32(plain, _mm_sad_epu8(v, zero));
    within = _mm_add_epi32(within, _mm_madd_epi16(_mm_maddubs_epi16(v, weights), ones));
  }
  alignas(16) std::uint32_t p[4], b[4], w[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(p), plain);
  _mm_store_si128(reinterpret_cast<__m128i*>(b), before);
  _mm_store_si128(reinterpret_cast<__m128i*>(w), within);
  *sum = p[0] + p[2];
  *weighted = 16 * (b[0] + b[2]) + w[0] + w[1] + w[2] + w[3];
}
bool has_ssse3() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}
#endif

// A block of any length, byte by byte: the bytes after its whole steps, or all
// of it when asked.
void adler_bytes(const std::uint8_t* data, std::size_t n, std::uint32_t* sum,
                 std::uint32_t* weighted) {
  std::uint32_t plain = 0, weights = 0;
  const auto count = static_cast<std::uint32_t>(n);
  for (std::uint32_t i = 0; i < count; ++i) {
    plain += data[i];
    weights += (count - i) * data[i];
  }
  *sum = plain;
  *weighted = weights;
}

}  // namespace

bool adler_way_available(AdlerWay way) {
  switch (way) {
    case AdlerWay::kSsse3:
#ifdef KESTRAVO_SSSE3_ADLER
      return has_ssse3();
#else
      return false;
#endif
    case AdlerWay::kFastest:
    case AdlerWay::kLanes:
    case AdlerWay::kBytes:
      break;
  }
  return true;
}

Adler32::Adler32(AdlerWay way) : way_(way) {
  if (way_ == AdlerWay::kFastest) {
    way_ = adler_way_available(AdlerWay::kSsse3) ? AdlerWay::kSsse3 : AdlerWay::kLanes;
  }
}

void Adler32::add(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at < size; at += kAdlerBlock) {
    const std::size_t n = std::min(kAdlerBlock, size - at);
    std::uint32_t sum = 0, weighted = 0;
    // The block's whole steps the widest way asked; the rest byte by byte.
    std::size_t whole = 0;
    switch (way_) {
      case AdlerWay::kSsse3:
#ifdef KESTRAVO_SSSE3_ADLER
        whole = n / 16 * 16;
        adler_steps(data + at, whole, &sum, &weighted);
#endif
        break;
      case AdlerWay::kFastest:
      case AdlerWay::kLanes:
        whole = n / kAdlerLanes * kAdlerLanes;
        adler_lanes(data + at, whole, &sum, &weighted);
        break;
      case AdlerWay::kBytes:
        break;
    }
    take(whole, sum, weighted);
    if (whole < n) {
      adler_bytes(data + at + whole, n - whole, &sum, &weighted);
      take(n - whole, sum, weighted);
    }
  }
}

void Adler32::take(std::size_t n, std::uint32_t sum, std::uint32_t weighted) {
  b_ = static_cast<std::uint32_t>((b_ + std::uint64_t{a_} * n + weighted) % kAdlerBase);
  a_ = (a_ + sum) % kAdlerBase;
}

}  // namespace kestravo::preview
