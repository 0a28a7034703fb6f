// The ink of a pin strike at any resolution, worked out once for each: a
// round dot whose optical density falls off as a Gaussian from its centre
// (solid over about 0.3 mm, half strength 0.45 mm across, nothing left past
// 0.43 mm), as tables of its vertical weight and of the horizontal ink of
// each byte of a dot row, and the table from density to pixel value.
#pragma once

#include <cstdint>
#include <vector>

namespace kestravo::preview {

struct InkTables {
  // Across: x steps (1/720 inch) to pixels as x * x_num / x_den (the
  // fraction in lowest terms), the remainder x * x_num % x_den the phase of
  // a byte's start, a multiple of phase_step (bytes start every 8 x steps).
  int x_num = 0;
  int x_den = 1;
  int phase_step = 1;
  // Down: distances in units of a y step (1/216 inch) / y_units, in which
  // a picture row is 2 * half_row units high (whole numbers at any dpi).
  int y_units = 0;
  int half_row = 0;
  int reach_px = 0;              // pixels from a dot's centre to the last of its ink
  std::int64_t reach_units = 0;  // the same down, in units
  int span = 0;                  // pixels a byte of a dot row inks
  int pad = 0;                   // pixels kept left of the paper, a multiple of 8
  std::vector<float> vertical;   // by distance in units, the peak density in
  // [phase / phase_step][byte][kInkLead + span + kInkLead], each entry
  // between zeros (pixel_loops.h)
  std::vector<float> table;
  std::vector<std::uint8_t> lut;  // density to pixel value, kLutSize entries
  // The first table step whose pixel is at least half dark (127 or less):
  // the values fall with the step, so black and white is the step against it.
  int mono_step = 0;
};

// The tables at `dpi`; made on first use, shared by every thread after.
const InkTables& ink_tables(int dpi);

}  // namespace kestravo::preview
