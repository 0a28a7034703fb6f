// The dot-matrix face that text is drawn in: a cell 9 pins high and 6 dot
// columns wide at 1/60 inch (10 characters per inch). Letters and signs are
// 5 dots wide with a blank column after them; rows 0 to 6 hold capitals and
// digits (row 6 is the base line), rows 7 and 8 the descenders. The line
// drawing characters, blocks and shades fill the whole cell, so that they
// join their neighbours on a line.
//
// A glyph is found by its number: 32 to 255 the printer's own table (code
// page 437: 32-126 ASCII, then the accented letters, Greek letters, signs,
// lines and blocks), and past 255 the few characters of the national sets
// (ESC R) that the table lacks.
//
// Errors: none; a number without a glyph of its own gets a box.
#pragma once

#include <cstdint>

namespace kestravo::preview {

inline constexpr int kGlyphRows = 9;
inline constexpr int kGlyphColumns = 5;
// Cell width in 1/60-inch dot columns: 5 glyph columns and a blank.
inline constexpr int kCellColumns = 6;
// An italic glyph's columns, at 1/120 inch.
inline constexpr int kItalicColumns = 2 * kCellColumns;

// The glyphs past the table.
inline constexpr int kSection = 256;
inline constexpr int kDiaeresis = 257;
inline constexpr int kCurrency = 258;
inline constexpr int kWon = 259;
inline constexpr int kOSlashCapital = 260;
inline constexpr int kOSlash = 261;
inline constexpr int kGlyphCount = 262;

// Whether glyph `glyph` has a dot at `row` (0 top) and `column` (0 left).
bool glyph_dot(int glyph, int row, int column);

// Whether `glyph` has a glyph of its own rather than the box (32 to 255 and
// the national characters do).
bool has_own_glyph(int glyph);

// The glyph as the pins that strike it, kCellColumns columns left to right
// at 1/60 inch, each with bit 8 for the top pin (row 0) down to bit 0.
const std::uint16_t* glyph_pins(int glyph);

// The same glyph leaning right, as the italic table prints it:
// kItalicColumns columns at 1/120 inch.
const std::uint16_t* italic_pins(int glyph);

}  // namespace kestravo::preview
