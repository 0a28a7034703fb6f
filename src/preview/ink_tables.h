// The ink of a pin strike at 72k dpi, worked out once for each resolution: a
// round dot whose optical density falls off as a Gaussian from its centre
// (solid over about 0.3 mm, half strength 0.45 mm across, nothing left past
// 0.43 mm), as tables of its vertical weight and of the horizontal ink of
// each byte of a dot row, and the table from density to pixel value.
#pragma once

#include <cstdint>
#include <vector>

namespace kestravo::preview {

struct InkTables {
  int reach_px = 0;               // pixels from a dot's centre to the last of its ink
  std::int64_t reach_units = 0;   // the same down, in 1/(2k) y steps
  int span = 0;                   // pixels a byte of a dot row inks
  int pad = 0;                    // pixels kept left of the paper
  std::vector<float> vertical;    // by distance in 1/(2k) y steps, the peak density in
  std::vector<float> table;       // [phase][byte][span]
  std::vector<std::uint8_t> lut;  // density to pixel value
};

// The tables at 72k dpi; made on first use, shared by every thread after.
const InkTables& ink_tables(int k);

}  // namespace kestravo::preview
