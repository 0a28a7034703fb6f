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

KESTRAVO_WIDE_SUM void set_weighted(float* __restrict sum, const float* __restrict values,
                                    float weight, int first, int end) {
  for (int c = first; c < end; ++c) sum[c] = weight * values[c];
}

KESTRAVO_WIDE_SUM void add_span(float* __restrict out, const float* __restrict values, int n) {
  for (int o = 0; o < n; ++o) out[o] += values[o];
}

// The table steps of `n` densities: never negative, so the step is the
// density times kLutSteps converted to int, cut at the table's end; a loop
// the compiler makes wide, where the table look-ups after it cannot be.
KESTRAVO_WIDE_SUM void lut_steps(const float* __restrict density, int* __restrict steps, int n) {
  for (int i = 0; i < n; ++i) {
    steps[i] = static_cast<int>(std::min(density[i] * kLutSteps, float{kLutSize - 1}));
  }
}

constexpr int kStepsAtOnce = 256;

KESTRAVO_PIXEL_LOOP void to_grey(const float* density, const std::uint8_t* lut, std::uint8_t* out,
                                 int first, int end) {
  int steps[kStepsAtOnce];
  for (int c = first; c < end; c += kStepsAtOnce) {
    const int n = std::min(kStepsAtOnce, end - c);
    lut_steps(density + c, steps, n);
    for (int i = 0; i < n; ++i) out[c + i] = lut[steps[i]];
  }
}

KESTRAVO_PIXEL_LOOP void to_rgb(const float* black, const float* magenta, const float* cyan,
                                const float* yellow, const std::uint8_t* lut, std::uint8_t* out,
                                int first, int end) {
  float sums[3][kStepsAtOnce];
  int steps[3][kStepsAtOnce];
  for (int c = first; c < end; c += kStepsAtOnce) {
    const int n = std::min(kStepsAtOnce, end - c);
    // Red takes cyan's ink away, green magenta's, blue yellow's; black all.
    for (int i = 0; i < n; ++i) {
      sums[0][i] = black[c + i] + cyan[c + i];
      sums[1][i] = black[c + i] + magenta[c + i];
      sums[2][i] = black[c + i] + yellow[c + i];
    }
    for (int channel = 0; channel < 3; ++channel) lut_steps(sums[channel], steps[channel], n);
    std::uint8_t* px = out + std::ptrdiff_t{3} * c;
    for (int i = 0; i < n; ++i, px += 3) {
      px[0] = lut[steps[0][i]];
      px[1] = lut[steps[1][i]];
      px[2] = lut[steps[2][i]];
    }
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
