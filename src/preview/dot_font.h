// The dot-matrix face that text is drawn in: a cell 9 pins high, glyphs 5
// dots wide at 1/60 inch with one blank column after them, so that a cell is
// 1/10 inch wide (10 characters per inch). Rows 0 to 6 hold capitals and
// digits (row 6 is the base line), rows 7 and 8 the descenders.
//
// Errors: none; every byte value has a glyph (bytes outside 32-126 get a box).
#pragma once

#include <cstdint>

namespace kestravo::preview {

inline constexpr int kGlyphRows = 9;
inline constexpr int kGlyphColumns = 5;
// Cell width in 1/60-inch dot columns: 5 glyph columns and a blank.
inline constexpr int kCellColumns = 6;

// Whether the glyph of `character` has a dot at `row` (0 top) and `column`
// (0 left).
bool glyph_dot(unsigned char character, int row, int column);

// Whether `character` has a glyph of its own (32 to 126) rather than the box.
bool has_own_glyph(unsigned char character);

// The glyph of `character` as the pins that strike it, kGlyphColumns columns
// left to right, each with bit 8 for the top pin (row 0) down to bit 0.
const std::uint16_t* glyph_pins(unsigned char character);

}  // namespace kestravo::preview
