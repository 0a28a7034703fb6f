#include "preview/render/pixel_loops.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "preview/render/escp_interpreter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The compiler is told not to make a short loop a memset or memmove call.
#if defined(__GNUC__) && !defined(__clang__)
#define KESTRAVO_NO_LIBRARY_CALL __attribute__((optimize("no-tree-loop-distribute-patterns")))
#else
#define KESTRAVO_NO_LIBRARY_CALL
#endif

// The table step of a density: never negative, so the step is the density
// times kLutSteps converted to int, cut at the table's end.
inline int lut_step(float density) {
  return static_cast<int>(std::min(density * kLutSteps, float{kLutSize - 1}));
}

// The table steps of `n` densities: a loop the compiler makes wide, where
// the table look-ups after it cannot be.
KESTRAVO_WIDE_SUM void lut_steps(const float* __restrict density, int* __restrict steps, int n) {
  for (int i = 0; i < n; ++i) steps[i] = lut_step(density[i]);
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

// The three channels' table steps of `n` pixels: red takes cyan's ink
// away, green magenta's, blue yellow's; black all.
KESTRAVO_WIDE_SUM void rgb_steps(const float* __restrict black, const float* __restrict magenta,
                                 const float* __restrict cyan, const float* __restrict yellow,
                                 int* __restrict red, int* __restrict green, int* __restrict blue,
                                 int n) {
  for (int i = 0; i < n; ++i) {
    red[i] = lut_step(black[i] + cyan[i]);
    green[i] = lut_step(black[i] + magenta[i]);
    blue[i] = lut_step(black[i] + yellow[i]);
  }
}

KESTRAVO_PIXEL_LOOP void to_rgb(const float* black, const float* magenta, const float* cyan,
                                const float* yellow, const std::uint8_t* lut, std::uint8_t* out,
                                int first, int end) {
  int steps[3][kStepsAtOnce];
  for (int c = first; c < end; c += kStepsAtOnce) {
    const int n = std::min(kStepsAtOnce, end - c);
    rgb_steps(black + c, magenta + c, cyan + c, yellow + c, steps[0], steps[1], steps[2], n);
    std::uint8_t* px = out + std::ptrdiff_t{3} * c;
    // Four pixels in three 4-byte stores (bytes in memory order on a
    // little-endian processor); the pixels after them one by one.
    int i = 0;
    for (; std::endian::native == std::endian::little && i + 4 <= n; i += 4, px += 12) {
      std::uint32_t v[12];
      for (std::size_t p = 0; p < 4; ++p) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
          v[3 * p + channel] = lut[steps[channel][static_cast<std::size_t>(i) + p]];
        }
      }
      // Each word stored as it is made: put together on the stack first,
      // they would be read back as one wider load, which waits for them.
      for (std::size_t word = 0; word < 3; ++word) {
        const std::uint32_t bytes =
            v[4 * word] | v[4 * word + 1] << 8 | v[4 * word + 2] << 16 | v[4 * word + 3] << 24;
        std::memcpy(px + 4 * word, &bytes, sizeof bytes);
      }
    }
    for (; i < n; ++i, px += 3) {
      for (int channel = 0; channel < 3; ++channel) px[channel] = lut[steps[channel][i]];
    }
  }
}

// The ink of one dot row's bits written into values (see horizontal()).
// The bytes come in order, so their spans start left to right: before a
// span is added, the entries it reaches past the spans before it (and any
// gap between) are cleared; so the sums are those of spans added to zeros,
// without clearing the whole row first.
KESTRAVO_NO_LIBRARY_CALL KESTRAVO_PIXEL_LOOP void ink_of_bits(const std::uint64_t* words,
                                                              int words_count, const float* table,
                                                              int span, int x_num, int x_den,
                                                              int phase_step, float* values,
                                                              int* low, int* high) {
  int first = 0;
  int cleared = -1;  // values [first, cleared) hold the sums so far
  // A byte's base pixel and phase, divided out once a word and stepped
  // from byte to byte (8 x steps each).
  const int byte_pixels = 8 * x_num / x_den;
  const int byte_phase = 8 * x_num % x_den;
  for (int w = 0; w < words_count; ++w) {
    const std::uint64_t v = words[w];
    if (v == 0) continue;
    int base = w * 64 * x_num / x_den;
    int phase = w * 64 * x_num % x_den;
    for (int i = 0; i < 8; ++i) {
      const unsigned byte = static_cast<unsigned>(v >> (8 * i)) & 0xFFu;
      if (byte != 0) {
        if (cleared < 0) first = cleared = base;
        for (; cleared < base + span; ++cleared) values[cleared] = 0.0f;
        const auto entry = static_cast<std::size_t>(phase / phase_step) * 256 + byte;
        add_span(values + base, table + entry * span, span);
      }
      base += byte_pixels;
      phase += byte_phase;
      if (phase >= x_den) {
        phase -= x_den;
        ++base;
      }
    }
  }
  *low = first;
  *high = std::max(cleared, first);
}

// The bits of a byte in the other order: a mask's first pixel is its
// lowest bit, a PNG row's its highest.
constexpr std::array<std::uint8_t, 256> make_reversed_bytes() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
    t[b] = static_cast<std::uint8_t>(r);
  }
  return t;
}
constexpr auto kReversedBytes = make_reversed_bytes();

// Sixteen pixels a step where the processor has byte masks (a grey value's
// top bit is paper); the last few pixels with paper after them.
KESTRAVO_PIXEL_LOOP void grey_to_mono(const std::uint8_t* __restrict grey, int width,
                                      std::uint8_t* __restrict out) {
  int c = 0;
#if defined(__SSE2__)
  for (; c + 16 <= width; c += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grey + c));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(v));
    out[c / 8] = kReversedBytes[mask & 0xFFu];
    out[c / 8 + 1] = kReversedBytes[mask >> 8];
  }
#endif
  for (; c + 8 <= width; c += 8) {
    unsigned byte = 0;
    for (int i = 0; i < 8; ++i) byte |= static_cast<unsigned>(grey[c + i] >> 7) << (7 - i);
    out[c / 8] = static_cast<std::uint8_t>(byte);
  }
  if (c < width) {
    unsigned byte = 0xFF;
    for (int i = 0; c + i < width; ++i) {
      if (grey[c + i] < 128) byte &= ~(0x80u >> i);
    }
    out[c / 8] = static_cast<std::uint8_t>(byte);
  }
}

// Luma in thousandths: 299 R + 587 G + 114 B, paper from 127.5 up.
inline bool rgb_is_paper(const std::uint8_t* px) {
  return 299 * px[0] + 587 * px[1] + 114 * px[2] > 127500;
}

KESTRAVO_WIDE_SUM void rgb_to_mono(const std::uint8_t* __restrict rgb, int width,
                                   std::uint8_t* __restrict out) {
  for (int b = 0; 8 * b < width; ++b) {
    unsigned byte = 0;
    for (int i = 0; i < 8; ++i) {
      const int c = 8 * b + i;
      const bool paper = c >= width || rgb_is_paper(rgb + std::ptrdiff_t{3} * c);
      byte |= static_cast<unsigned>(paper) << (7 - i);
    }
    out[b] = static_cast<std::uint8_t>(byte);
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
