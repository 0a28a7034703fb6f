// The renderer's inner loops over the pixels of a picture row and the bits
// of a dot row: straight arithmetic, kept apart so that the fuzzing build can
// leave them out of its coverage and the compiler can make wide versions.
#pragma once

#include <cstdint>
#include <vector>

namespace kestravo::preview::pixels {

// Density to pixel value: 255 e^-density, by a table of kLutSteps a unit.
inline constexpr int kLutSteps = 256;
inline constexpr int kLutSize = 16 * kLutSteps;

// One term of a picture row's ink: a dot row's horizontal ink and its weight.
struct InkTerm {
  const float* values;
  float weight;
};
// density[c] = the sum of weight * values[c] over the `count` terms, added in
// their order to zero, for c in [first, end): the same sums as setting the
// first term's and adding the others, in one pass and without storing the
// partial sums. No term: zeros.
void sum_terms(const InkTerm* terms, int count, float* __restrict density, int first, int end);
// Densities to grey pixels through `lut` (kLutSize entries; where the
// processor has AVX2 the same bytes are worked out eight at a time, once
// checked to be the table's), columns [first, end).
void to_grey(const float* density, const std::uint8_t* lut, std::uint8_t* out, int first, int end);
// The four ribbon bands' densities to RGB pixels, columns [first, end).
void to_rgb(const float* black, const float* magenta, const float* cyan, const float* yellow,
            const std::uint8_t* lut, std::uint8_t* out, int first, int end);
// A dot row's bytes' table entries sit each between kInkLead zeros (a
// table row is kInkLead + span + kInkLead long), so that their ink is summed
// 8 pixels at a time.
inline constexpr int kInkLead = 8;
struct InkByte {
  int base;            // the byte's base pixel
  const float* entry;  // its table row
};
// Room for the work of a dot row of words_count words.
struct InkScratch {
  explicit InkScratch(int words_count);
  std::vector<InkByte> bytes;
  std::vector<std::uint8_t> row;  // the row's bytes, between zeros
};
// The ink of one dot row's bits: each byte of the row adds its entry of
// `table` ([phase / phase_step][byte][row as above]) at its base pixel, an
// x step being x_num / x_den pixels (ink_tables.h). Written into values
// [*low, *high), the entries the row's ink touches (zero where no byte
// reaches), *low and *high multiples of 8; the rest of values is left as it
// was, so it need not be cleared. *low == *high when no bit is set.
void ink_of_bits(const std::uint64_t* words, int words_count, const float* table, int span,
                 int x_num, int x_den, int phase_step, InkScratch& scratch, float* values, int* low,
                 int* high);
// The sums of sum_terms straight to black and white bits as density_to_mono
// makes them, without storing them, where the processor has AVX2 and there
// are at most 8 terms: false (nothing done) otherwise. Pixels [first, end),
// first a multiple of 8.
bool sum_terms_to_mono(const InkTerm* terms, int count, int ink_step, std::uint8_t* out, int first,
                       int end);
// Densities straight to black and white bits (as grey_to_mono packs them):
// ink where the grey pixel would be at least half dark, that is where the
// density's table step is `ink_step` or more. Pixels [first, end), first a
// multiple of 8, written into the bytes from first / 8; the bits of the last
// byte past `end` are paper.
void density_to_mono(const float* density, int ink_step, std::uint8_t* out, int first, int end);
// The four bands' densities straight to black and white bits, ink where the
// RGB pixel's luma would be at least half dark (as rgb_to_mono); the same
// columns as density_to_mono.
void rgb_density_to_mono(const float* black, const float* magenta, const float* cyan,
                         const float* yellow, const std::uint8_t* lut, std::uint8_t* out, int first,
                         int end);
// Grid drawing: the bits of a dot row as pixels `step` positions wide; each
// pixel with a bit gets `mark` or'ed in.
void mark_bits(const std::uint64_t* words, int words_count, int step, int width, std::uint8_t mark,
               std::uint8_t* pixels);
// Black and white rows, a bit a pixel (the leftmost in the top bit of its
// byte, 0 ink, 1 paper; the bits past `width` in the last byte 1): a pixel
// is ink where the grey picture is at least half dark, a grey value of 127
// or less. An RGB pixel's grey is its luma, 0.299 R + 0.587 G + 0.114 B.
void grey_to_mono(const std::uint8_t* grey, int width, std::uint8_t* out);
void rgb_to_mono(const std::uint8_t* rgb, int width, std::uint8_t* out);
// The ribbon bands struck at each grid pixel as its grey or RGB value.
void bands_to_pixels(const std::uint8_t* bands, int width, bool colour, std::uint8_t* out);

}  // namespace kestravo::preview::pixels
