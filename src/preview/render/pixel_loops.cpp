#include "preview/render/pixel_loops.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "preview/render/escp_interpreter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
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

// Eight floats as one value, which the compiler keeps in a register (two on
// processors without AVX), so that a column's terms add up without the sums
// going through memory.
using Floats8 = float __attribute__((vector_size(32)));

// The sums of N terms (N known to the compiler, so that the weights and the
// rows stay in registers), 16 columns a step, then the last few one by one.
template <int N>
inline void sum_n_terms(const InkTerm* terms, float* __restrict density, int first, int end) {
  const float* values[N];
  float weights[N];
  for (int k = 0; k < N; ++k) {
    values[k] = terms[k].values;
    weights[k] = terms[k].weight;
  }
  int c = first;
  for (; c + 16 <= end; c += 16) {
    Floats8 a{};
    Floats8 b{};
    for (int k = 0; k < N; ++k) {
      Floats8 x;
      Floats8 y;
      std::memcpy(&x, values[k] + c, sizeof x);
      std::memcpy(&y, values[k] + c + 8, sizeof y);
      a += weights[k] * x;
      b += weights[k] * y;
    }
    std::memcpy(density + c, &a, sizeof a);
    std::memcpy(density + c + 8, &b, sizeof b);
  }
  for (; c < end; ++c) {
    float sum = 0.0f;
    for (int k = 0; k < N; ++k) sum += weights[k] * values[k][c];
    density[c] = sum;
  }
}

// At most kMostTerms terms a step (a dot's ink reaches about 8 dot rows);
// more are taken kMostTerms at a time, each step adding to the sums so far.
constexpr int kMostTerms = 8;

// One more term added to the sums so far.
inline void add_term(const InkTerm& term, float* __restrict density, int first, int end) {
  for (int c = first; c < end; ++c) density[c] += term.weight * term.values[c];
}

KESTRAVO_WIDE_SUM void sum_terms(const InkTerm* terms, int count, float* __restrict density,
                                 int first, int end) {
  switch (std::min(count, kMostTerms)) {
    case 0:
      std::fill(density + first, density + end, 0.0f);
      return;
    case 1:
      sum_n_terms<1>(terms, density, first, end);
      break;
    case 2:
      sum_n_terms<2>(terms, density, first, end);
      break;
    case 3:
      sum_n_terms<3>(terms, density, first, end);
      break;
    case 4:
      sum_n_terms<4>(terms, density, first, end);
      break;
    case 5:
      sum_n_terms<5>(terms, density, first, end);
      break;
    case 6:
      sum_n_terms<6>(terms, density, first, end);
      break;
    case 7:
      sum_n_terms<7>(terms, density, first, end);
      break;
    default:
      sum_n_terms<kMostTerms>(terms, density, first, end);
      break;
  }
  // Rare: the terms past the first kMostTerms, one at a time in order.
  for (int k = kMostTerms; k < count; ++k) add_term(terms[k], density, first, end);
}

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

// Loops written for AVX2 processors, taken when the processor has it.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KESTRAVO_AVX2_LOOPS 1
bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// The table's bytes worked out rather than read, eight pixels an
// instruction: at a step s = 512 i + 64 j + 8 k + l the table holds
// 255 exp(-s / 256) rounded, and that value is the product of four factors
// (255 exp(-512 i / 256), exp(-64 j / 256) and so on), each picked from a
// row of eight by a permute. The product in floats, rounded to the nearest
// whole number, is the table's byte at every step (checked against the
// table once, all its steps: the wide loops that use it are taken only
// where it holds). Every dpi's table holds the same bytes, so the first one
// checked stands for all.
struct StepFactors {
  float row[4][8]{};  // [0] by l, [1] by k, [2] by j, [3] by i (times 255)
  bool exact = false;
};

const StepFactors& step_factors(const std::uint8_t* lut) {
  static const StepFactors made = [lut] {
    StepFactors f;
    for (int level = 0; level < 4; ++level) {
      for (int k = 0; k < 8; ++k) {
        const double v = std::exp(-static_cast<double>(k << (3 * level)) / kLutSteps);
        f.row[level][k] = static_cast<float>(level == 3 ? 255 * v : v);
      }
    }
    f.exact = true;
    for (int s = 0; s < kLutSize; ++s) {
      // the same products in the same order as lut_values_avx2
      float v = f.row[3][s >> 9] * f.row[2][s >> 6 & 7];
      v *= f.row[1][s >> 3 & 7];
      v *= f.row[0][s & 7];
      // rounded as the wide loops' conversion rounds (to the nearest, ties even)
      if (_mm_cvtss_si32(_mm_set_ss(v)) != lut[s]) f.exact = false;
    }
    return f;
  }();
  return made;
}

bool wide_lut(const std::uint8_t* lut) {
  return has_avx2() && step_factors(lut).exact;
}

struct FactorRows {
  __m256 row[4];
};

__attribute__((target("avx2"))) inline FactorRows factor_rows(const std::uint8_t* lut) {
  const StepFactors& f = step_factors(lut);
  return {{_mm256_loadu_ps(f.row[0]), _mm256_loadu_ps(f.row[1]), _mm256_loadu_ps(f.row[2]),
           _mm256_loadu_ps(f.row[3])}};
}

// Eight densities' table steps as lut_step makes them (times kLutSteps, the
// lesser of that and the last step, cut to a whole number).
__attribute__((target("avx2"))) inline __m256i lut_steps_avx2(__m256 density) {
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_mul_ps(density, _mm256_set1_ps(kLutSteps)),
                                           _mm256_set1_ps(float{kLutSize - 1})));
}

// Eight steps' table bytes, each in its 32 bits (a permute reads only the
// low 3 bits of each index).
__attribute__((target("avx2"))) inline __m256i lut_values_avx2(__m256i steps, const FactorRows& f) {
  __m256 v = _mm256_mul_ps(_mm256_permutevar8x32_ps(f.row[3], _mm256_srli_epi32(steps, 9)),
                           _mm256_permutevar8x32_ps(f.row[2], _mm256_srli_epi32(steps, 6)));
  v = _mm256_mul_ps(v, _mm256_permutevar8x32_ps(f.row[1], _mm256_srli_epi32(steps, 3)));
  v = _mm256_mul_ps(v, _mm256_permutevar8x32_ps(f.row[0], steps));
  return _mm256_cvtps_epi32(v);
}

// 32 grey pixels a step; those of paper only (every step 0) stored as they
// are. Returns where it stopped.
__attribute__((target("avx2"))) KESTRAVO_PIXEL_LOOP int to_grey_avx2(
    const float* __restrict density, const std::uint8_t* lut, std::uint8_t* __restrict out,
    int first, int end) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const FactorRows f = factor_rows(lut);
  int c = first;
  for (; c + 32 <= end; c += 32) {
    const __m256i s0 = lut_steps_avx2(_mm256_loadu_ps(density + c));
    const __m256i s1 = lut_steps_avx2(_mm256_loadu_ps(density + c + 8));
    const __m256i s2 = lut_steps_avx2(_mm256_loadu_ps(density + c + 16));
    const __m256i s3 = lut_steps_avx2(_mm256_loadu_ps(density + c + 24));
    const __m256i any = _mm256_or_si256(_mm256_or_si256(s0, s1), _mm256_or_si256(s2, s3));
    if (_mm256_testz_si256(any, any) != 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), _mm256_set1_epi8(-1));
      continue;
    }
    // 4 pixels a 32-bit group, the groups of the four eights' halves
    // interleaved by the packs, put back in order.
    const __m256i words =
        _mm256_packus_epi16(_mm256_packus_epi32(lut_values_avx2(s0, f), lut_values_avx2(s1, f)),
                            _mm256_packus_epi32(lut_values_avx2(s2, f), lut_values_avx2(s3, f)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c),
                        _mm256_permutevar8x32_epi32(words, order));
  }
  return c;
}

// 8 RGB pixels a step, their channels worked out as to_grey_avx2's and put
// together a pixel in each 32 bits, then each half's 12 bytes stored with 4
// more that the next store covers (so the step stops 2 pixels before the
// end); pixels of paper only (every step 0) stored as they are. Returns
// where it stopped.
__attribute__((target("avx2"))) KESTRAVO_PIXEL_LOOP int to_rgb_avx2(
    const float* black, const float* magenta, const float* cyan, const float* yellow,
    const std::uint8_t* lut, std::uint8_t* __restrict out, int first, int end) {
  const FactorRows f = factor_rows(lut);
  // each 32 bits' first three bytes, then 4 spare, in each half
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                        1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int c = first;
  for (; c + 10 <= end; c += 8) {
    std::uint8_t* px = out + std::ptrdiff_t{3} * c;
    const __m256 k = _mm256_loadu_ps(black + c);
    const __m256i r = lut_steps_avx2(_mm256_add_ps(k, _mm256_loadu_ps(cyan + c)));
    const __m256i g = lut_steps_avx2(_mm256_add_ps(k, _mm256_loadu_ps(magenta + c)));
    const __m256i b = lut_steps_avx2(_mm256_add_ps(k, _mm256_loadu_ps(yellow + c)));
    const __m256i any = _mm256_or_si256(r, _mm256_or_si256(g, b));
    __m256i words;
    if (_mm256_testz_si256(any, any) != 0) {
      words = _mm256_set1_epi8(-1);
    } else {
      words = _mm256_or_si256(lut_values_avx2(r, f),
                              _mm256_or_si256(_mm256_slli_epi32(lut_values_avx2(g, f), 8),
                                              _mm256_slli_epi32(lut_values_avx2(b, f), 16)));
      words = _mm256_shuffle_epi8(words, pack);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px), _mm256_castsi256_si128(words));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px + 12), _mm256_extracti128_si256(words, 1));
  }
  return c;
}
#endif

KESTRAVO_PIXEL_LOOP void to_grey(const float* density, const std::uint8_t* lut, std::uint8_t* out,
                                 int first, int end) {
#if defined(KESTRAVO_AVX2_LOOPS)
  if (wide_lut(lut)) first = to_grey_avx2(density, lut, out, first, end);
#endif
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
#if defined(KESTRAVO_AVX2_LOOPS)
  if (wide_lut(lut)) first = to_rgb_avx2(black, magenta, cyan, yellow, lut, out, first, end);
#endif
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

// The ink of one dot row's bits written into values (see horizontal()),
// 8 pixels at a time: each block the sum of the entries of the bytes that
// reach it, added in the bytes' order to zero (a byte's zeros around its
// entry, and a blank byte's entry, adding nothing): the sums of the spans
// added to zeros byte by byte, kept in a register rather than stored and
// read back at every byte. Two ways to find the bytes of a block: where a
// byte is a whole number of pixels that divides 8 and the row is dense, the
// same count of bytes (blank or not) reaches every block; else a list of the
// bytes with ink.
constexpr int kRowLead = 64;  // blank bytes before a row's in InkScratch::row

InkScratch::InkScratch(int words_count)
    : bytes(static_cast<std::size_t>(words_count) * 8),
      row(static_cast<std::size_t>(words_count) * 8 + std::size_t{2} * kRowLead, 0) {}

template <int Count>
inline void ink_of_dense_bytes(const std::uint8_t* row, int byte_pixels, int reach_back,
                               const float* table, std::size_t entry, int from, int to,
                               float* values) {
  const float* first = table + kInkLead + std::ptrdiff_t{byte_pixels} * reach_back;
  for (int block = from; block < to; block += 8) {
    const std::uint8_t* bytes = row + kRowLead + block / byte_pixels - reach_back;
    Floats8 sum{};
    for (int j = 0; j < Count; ++j) {
      Floats8 ink;
      std::memcpy(&ink, first + bytes[j] * entry - std::ptrdiff_t{byte_pixels} * j, sizeof ink);
      sum += ink;
    }
    std::memcpy(values + block, &sum, sizeof sum);
  }
}

KESTRAVO_WIDE_SUM void ink_of_bits(const std::uint64_t* words, int words_count, const float* table,
                                   int span, int x_num, int x_den, int phase_step,
                                   InkScratch& scratch, float* values, int* low, int* high) {
  // A byte's base pixel and phase, divided out once a word and stepped
  // from byte to byte (8 x steps each); the phase counted in phase_step
  // units (which divide x_den and 8 x_num), so that it is the table's index.
  const int byte_pixels = 8 * x_num / x_den;
  const int byte_phase = 8 * x_num % x_den / phase_step;
  const int phases = x_den / phase_step;
  const auto entry = static_cast<std::size_t>(span) + std::size_t{2} * kInkLead;
  // The bytes with ink: how many, and the words of the first and last.
  int n = 0;
  int first_word = -1;
  int last_word = -1;
  for (int w = 0; w < words_count; ++w) {
    const std::uint64_t v = words[w];
    if (v == 0) continue;
    if (first_word < 0) first_word = w;
    last_word = w;
    // a bit a byte with ink, at its lowest bit; their count in the top byte
    std::uint64_t t = v | v >> 4;
    t |= t >> 2;
    t |= t >> 1;
    n += static_cast<int>(((t & 0x0101010101010101u) * 0x0101010101010101u) >> 56);
  }
  if (n == 0) {
    *low = *high = 0;
    return;
  }
  // Dense: a byte every 1, 2, 4 or 8 pixels, so that blocks start on bytes,
  // and a quarter of the pixels from the first byte with ink to the last
  // byte's reach in bytes with ink; then each block [from, to) takes the
  // bytes from reach_back before its own.
  if (std::endian::native == std::endian::little && phases == 1 && byte_pixels > 0 &&
      8 % byte_pixels == 0) {
    const int first_byte = 8 * first_word + std::countr_zero(words[first_word]) / 8;
    const int last_byte = 8 * last_word + (63 - std::countl_zero(words[last_word])) / 8;
    const int from = (byte_pixels * first_byte) & ~7;
    const int to = (byte_pixels * last_byte + span + 7) & ~7;
    const int reach_back = (span - 1) / byte_pixels;
    const int count = reach_back + 7 / byte_pixels + 1;
    if (reach_back + 16 <= kRowLead && 4 * n * byte_pixels >= to - from && count <= 16) {
      *low = from;
      *high = to;
      std::memcpy(scratch.row.data() + kRowLead, words, static_cast<std::size_t>(words_count) * 8);
      const std::uint8_t* row = scratch.row.data();
      switch (count) {
#define KESTRAVO_DENSE(N)                                                                \
  case N:                                                                                \
    ink_of_dense_bytes<N>(row, byte_pixels, reach_back, table, entry, from, to, values); \
    return;
        KESTRAVO_DENSE(1)
        KESTRAVO_DENSE(2)
        KESTRAVO_DENSE(3)
        KESTRAVO_DENSE(4)
        KESTRAVO_DENSE(5)
        KESTRAVO_DENSE(6)
        KESTRAVO_DENSE(7)
        KESTRAVO_DENSE(8)
        KESTRAVO_DENSE(9)
        KESTRAVO_DENSE(10)
        KESTRAVO_DENSE(11)
        KESTRAVO_DENSE(12)
        KESTRAVO_DENSE(13)
        KESTRAVO_DENSE(14)
        KESTRAVO_DENSE(15)
        KESTRAVO_DENSE(16)
#undef KESTRAVO_DENSE
        default:
          break;
      }
    }
  }
  InkByte* bytes = scratch.bytes.data();
  n = 0;
  for (int w = first_word; w <= last_word; ++w) {
    const std::uint64_t v = words[w];
    if (v == 0) continue;
    int base = w * 64 * x_num / x_den;
    int phase = w * 64 * x_num % x_den / phase_step;
    for (int i = 0; i < 8; ++i) {
      const unsigned byte = static_cast<unsigned>(v >> (8 * i)) & 0xFFu;
      if (byte != 0) {
        bytes[n++] = {base, table + (static_cast<std::size_t>(phase) * 256 + byte) * entry};
      }
      base += byte_pixels;
      phase += byte_phase;
      if (phase >= phases) {
        phase -= phases;
        ++base;
      }
    }
  }
  const int from = bytes[0].base & ~7;
  *low = from;
  *high = (bytes[n - 1].base + span + 7) & ~7;
  // bytes [reaching, n) reach the block or past it
  int block = from;
  for (int reaching = 0; reaching < n;) {
    Floats8 sum{};
    for (int j = reaching; j < n && bytes[j].base < block + 8; ++j) {
      Floats8 ink;
      std::memcpy(&ink, bytes[j].entry + kInkLead + block - bytes[j].base, sizeof ink);
      sum += ink;
    }
    std::memcpy(values + block, &sum, sizeof sum);
    block += 8;
    while (reaching < n && bytes[reaching].base + span <= block) ++reaching;
  }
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

// A density is paper where its table step is below ink_step: the step is
// the density times kLutSteps cut at the table's end (lut_step), ink_step a
// whole number within the table, so the step is below it exactly when the
// product is; and since times kLutSteps (a power of two) is exact, when the
// density is below ink_step / kLutSteps (exact too).
#if defined(KESTRAVO_AVX2_LOOPS)
// Eight pixels a step: the densities in the other order, so that the first
// pixel's comparison lands in the byte's top bit. Returns where it stopped.
__attribute__((target("avx2"))) KESTRAVO_PIXEL_LOOP int density_to_mono_avx2(
    const float* __restrict density, float limit, std::uint8_t* __restrict out, int first,
    int end) {
  const __m256 below = _mm256_set1_ps(limit);
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  int c = first;
  for (; c + 10 <= end; c += 8) {
    const __m256 d = _mm256_permutevar8x32_ps(_mm256_loadu_ps(density + c), reverse);
    out[c / 8] = static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_cmp_ps(d, below, _CMP_LT_OQ)));
  }
  return c;
}
#endif

KESTRAVO_PIXEL_LOOP void density_to_mono(const float* __restrict density, int ink_step,
                                         std::uint8_t* __restrict out, int first, int end) {
  const float limit = static_cast<float>(ink_step) / kLutSteps;
  int c = first;
#if defined(KESTRAVO_AVX2_LOOPS)
  if (has_avx2()) c = density_to_mono_avx2(density, limit, out, first, end);
#endif
#if defined(__SSE2__)
  const __m128 below = _mm_set1_ps(limit);
  for (; c + 10 <= end; c += 8) {
    const __m128 low = _mm_loadu_ps(density + c);
    const __m128 high = _mm_loadu_ps(density + c + 4);
    const auto paper = static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(low, below)) |
                                             _mm_movemask_ps(_mm_cmplt_ps(high, below)) << 4);
    out[c / 8] = kReversedBytes[paper];
  }
#endif
  for (; c < end; c += 8) {
    unsigned byte = 0;
    for (int i = 0; i < 8; ++i) {
      const bool paper = c + i >= end || density[c + i] < limit;
      byte |= static_cast<unsigned>(paper) << (7 - i);
    }
    out[c / 8] = static_cast<std::uint8_t>(byte);
  }
}

#if defined(KESTRAVO_AVX2_LOOPS)
// The sums of N terms 8 pixels a step, as sum_n_terms adds them, compared
// as density_to_mono does; the last few pixels one by one.
template <int N>
__attribute__((target("avx2"))) inline void sum_n_terms_to_mono(const InkTerm* terms, float limit,
                                                                std::uint8_t* out, int first,
                                                                int end) {
  const float* values[N];
  __m256 weights[N];
  for (int k = 0; k < N; ++k) {
    values[k] = terms[k].values;
    weights[k] = _mm256_set1_ps(terms[k].weight);
  }
  const __m256 below = _mm256_set1_ps(limit);
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  int c = first;
  for (; c + 10 <= end; c += 8) {
    __m256 sum = _mm256_setzero_ps();
    for (int k = 0; k < N; ++k) {
      sum = _mm256_add_ps(sum, _mm256_mul_ps(weights[k], _mm256_loadu_ps(values[k] + c)));
    }
    const __m256 ordered = _mm256_permutevar8x32_ps(sum, reverse);
    out[c / 8] =
        static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_cmp_ps(ordered, below, _CMP_LT_OQ)));
  }
  if (c < end) {
    unsigned byte = 0;
    for (int i = 0; i < 8; ++i) {
      bool paper = true;
      if (c + i < end) {
        float sum = 0.0f;
        for (int k = 0; k < N; ++k) sum += terms[k].weight * values[k][c + i];
        paper = sum < limit;
      }
      byte |= static_cast<unsigned>(paper) << (7 - i);
    }
    out[c / 8] = static_cast<std::uint8_t>(byte);
  }
}
#endif

KESTRAVO_PIXEL_LOOP bool sum_terms_to_mono(const InkTerm* terms, int count, int ink_step,
                                           std::uint8_t* out, int first, int end) {
#if defined(KESTRAVO_AVX2_LOOPS)
  if (!has_avx2()) return false;
  const float limit = static_cast<float>(ink_step) / kLutSteps;
  switch (count) {
    case 0:
      std::fill(out + first / 8, out + (end + 7) / 8, std::uint8_t{0xFF});
      return true;
    case 1:
      sum_n_terms_to_mono<1>(terms, limit, out, first, end);
      return true;
    case 2:
      sum_n_terms_to_mono<2>(terms, limit, out, first, end);
      return true;
    case 3:
      sum_n_terms_to_mono<3>(terms, limit, out, first, end);
      return true;
    case 4:
      sum_n_terms_to_mono<4>(terms, limit, out, first, end);
      return true;
    case 5:
      sum_n_terms_to_mono<5>(terms, limit, out, first, end);
      return true;
    case 6:
      sum_n_terms_to_mono<6>(terms, limit, out, first, end);
      return true;
    case 7:
      sum_n_terms_to_mono<7>(terms, limit, out, first, end);
      return true;
    case 8:
      sum_n_terms_to_mono<8>(terms, limit, out, first, end);
      return true;
    default:
      return false;
  }
#else
  (void)terms;
  (void)count;
  (void)ink_step;
  (void)out;
  (void)first;
  (void)end;
  return false;
#endif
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

#if defined(KESTRAVO_AVX2_LOOPS)
// Eight pixels a step, their channels as to_rgb_avx2 works them out, their
// luma in thousandths as rgb_is_paper's (red and green weighed in one
// multiply-add of 16-bit pairs). Returns where it stopped.
__attribute__((target("avx2"))) KESTRAVO_PIXEL_LOOP int rgb_density_to_mono_avx2(
    const float* black, const float* magenta, const float* cyan, const float* yellow,
    const std::uint8_t* lut, std::uint8_t* __restrict out, int first, int end) {
  const FactorRows f = factor_rows(lut);
  const __m256i red_green = _mm256_set1_epi32(299 | 587 << 16);
  const __m256i blue = _mm256_set1_epi32(114);
  const __m256i paper_above = _mm256_set1_epi32(127500);
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  int c = first;
  for (; c + 8 <= end; c += 8) {
    const __m256 k = _mm256_loadu_ps(black + c);
    const __m256i r =
        lut_values_avx2(lut_steps_avx2(_mm256_add_ps(k, _mm256_loadu_ps(cyan + c))), f);
    const __m256i g =
        lut_values_avx2(lut_steps_avx2(_mm256_add_ps(k, _mm256_loadu_ps(magenta + c))), f);
    const __m256i b =
        lut_values_avx2(lut_steps_avx2(_mm256_add_ps(k, _mm256_loadu_ps(yellow + c))), f);
    const __m256i luma =
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_or_si256(r, _mm256_slli_epi32(g, 16)), red_green),
                         _mm256_madd_epi16(b, blue));
    const __m256i paper =
        _mm256_permutevar8x32_epi32(_mm256_cmpgt_epi32(luma, paper_above), reverse);
    out[c / 8] = static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(paper)));
  }
  return c;
}
#endif

KESTRAVO_PIXEL_LOOP void rgb_density_to_mono(const float* black, const float* magenta,
                                             const float* cyan, const float* yellow,
                                             const std::uint8_t* lut, std::uint8_t* out, int first,
                                             int end) {
#if defined(KESTRAVO_AVX2_LOOPS)
  if (wide_lut(lut)) {
    first = rgb_density_to_mono_avx2(black, magenta, cyan, yellow, lut, out, first, end);
  }
#endif
  int steps[3][kStepsAtOnce];
  for (int c = first; c < end; c += kStepsAtOnce) {
    const int n = std::min(kStepsAtOnce, end - c);
    rgb_steps(black + c, magenta + c, cyan + c, yellow + c, steps[0], steps[1], steps[2], n);
    for (int b = 0; b < n; b += 8) {
      unsigned byte = 0;
      for (int i = 0; i < 8; ++i) {
        bool paper = true;
        if (b + i < n) {
          const auto p = static_cast<std::size_t>(b) + static_cast<std::size_t>(i);
          const std::uint8_t px[3] = {lut[steps[0][p]], lut[steps[1][p]], lut[steps[2][p]]};
          paper = rgb_is_paper(px);
        }
        byte |= static_cast<unsigned>(paper) << (7 - i);
      }
      out[(c + b) / 8] = static_cast<std::uint8_t>(byte);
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
