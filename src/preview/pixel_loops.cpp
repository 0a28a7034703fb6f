#include "preview/pixel_loops.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "preview/escp_interpreter.h"

namespace kestravo::preview::pixels {

// The pixel loops: straight arithmetic whose every comparison a fuzzer's
// coverage would otherwise count, for nothing it can learn from.
// Where the compiler can, the sums also get a version for AVX2 processors,
// chosen when the program starts.
#if defined(__clang__)
#define KESTRAVO_PIXEL_LOOP __attribute__((no_sanitize("coverage")))
#define KESTRAVO_WIDE_SUM KESTRAVO_PIXEL_LOOP
#elif defined(__GNUC__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define KESTRAVO_PIXEL_LOOP
#define KESTRAVO_WIDE_SUM __attribute__((target_clones("avx2", "default")))
#else
#define KESTRAVO_PIXEL_LOOP
#define KESTRAVO_WIDE_SUM
#endif

KESTRAVO_WIDE_SUM void add_weighted(float* __restrict sum, const float* __restrict values,
                                    float weight, int first, int end) {
  for (int c = first; c < end; ++c) sum[c] += weight * values[c];
}

KESTRAVO_WIDE_SUM void add_span(float* __restrict out, const float* __restrict values, int n) {
  for (int o = 0; o < n; ++o) out[o] += values[o];
}

KESTRAVO_PIXEL_LOOP void to_grey(const float* density, const std::uint8_t* lut, std::uint8_t* out,
                                 int first, int end) {
  for (int c = first; c < end; ++c) {
    const float scaled = density[c] * kLutSteps;
    out[c] = lut[scaled >= kLutSize - 1 ? kLutSize - 1 : static_cast<std::size_t>(scaled)];
  }
}

KESTRAVO_PIXEL_LOOP void to_rgb(const float* black, const float* magenta, const float* cyan,
                                const float* yellow, const std::uint8_t* lut, std::uint8_t* out,
                                int first, int end) {
  auto value = [&](float density) {
    const float scaled = density * kLutSteps;
    return lut[scaled >= kLutSize - 1 ? kLutSize - 1 : static_cast<std::size_t>(scaled)];
  };
  for (int c = first; c < end; ++c) {
    out[std::ptrdiff_t{3} * c] = value(black[c] + cyan[c]);
    out[std::ptrdiff_t{3} * c + 1] = value(black[c] + magenta[c]);
    out[std::ptrdiff_t{3} * c + 2] = value(black[c] + yellow[c]);
  }
}

// The ink of one dot row's bits, added into values (see horizontal()); the
// entries touched widen [*low, *high).
KESTRAVO_PIXEL_LOOP void ink_of_bits(const std::uint64_t* words, int words_count,
                                     const float* table, int span, int k, float* values, int* low,
                                     int* high) {
  for (int w = 0; w < words_count; ++w) {
    const std::uint64_t v = words[w];
    if (v == 0) continue;
    for (int i = 0; i < 8; ++i) {
      const unsigned byte = static_cast<unsigned>(v >> (8 * i)) & 0xFFu;
      if (byte == 0) continue;
      const int x = (w * 8 + i) * 8;
      const int base = x * k / 10;
      const int phase = x * k % 10;
      add_span(values + base, table + (static_cast<std::size_t>(phase) * 256 + byte) * span, span);
      *low = std::min(*low, base);
      *high = std::max(*high, base + span);
    }
  }
}

// Grid drawing: the bits of a dot row as pixels `step` positions wide; each
// pixel with a bit gets `mark` or'ed in.
KESTRAVO_PIXEL_LOOP void mark_bits(const std::uint64_t* words, int words_count, int step, int width,
                                   std::uint8_t mark, std::uint8_t* pixels) {
  for (int w = 0; w < words_count; ++w) {
    for (std::uint64_t v = words[w]; v != 0; v &= v - 1) {
      const int column = (w * 64 + std::countr_zero(v)) / step;
      if (column < width) pixels[column] |= mark;
    }
  }
}

// The ribbon bands struck at each grid pixel as its grey or RGB value.
KESTRAVO_PIXEL_LOOP void bands_to_pixels(const std::uint8_t* bands, int width, bool colour,
                                         std::uint8_t* out) {
  for (int c = 0; c < width; ++c) {
    const unsigned b = bands[c];
    if (!colour) {
      out[c] = b ? 0 : 255;
      continue;
    }
    std::uint8_t* px = out + 3 * static_cast<std::size_t>(c);
    px[0] = (b & (kBlackBand | kCyanBand)) ? 0 : 255;
    px[1] = (b & (kBlackBand | kMagentaBand)) ? 0 : 255;
    px[2] = (b & (kBlackBand | kYellowBand)) ? 0 : 255;
  }
}

}  // namespace kestravo::preview::pixels
