// Helpers for the preview tests: the printer streams of tests/support, and
// readings of rendered pictures.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "preview/page_render.h"
#include "support/flag_streams.h"

namespace kestravo::preview {

// So that a failing comparison shows positions, not bytes.
inline void PrintTo(const Dot& dot, std::ostream* os) {
  *os << "(" << dot.x << ", " << dot.y << ")";
}

}  // namespace kestravo::preview

namespace kestravo::test_support {

// The dots of a grid picture, as positions in 1/720 and 1/216 inch.
inline std::set<std::pair<std::int64_t, std::int64_t>> grid_dots(
    const preview::Frame& frame, const std::vector<std::uint8_t>& pixels) {
  std::set<std::pair<std::int64_t, std::int64_t>> dots;
  const int x_step = preview::kXStepsPerInch / frame.x_dpi;
  const int y_step = preview::kYStepsPerInch / frame.y_dpi;
  for (int row = 0; row < frame.height; ++row) {
    for (int column = 0; column < frame.width; ++column) {
      if (pixels[static_cast<std::size_t>(row) * frame.width + column] < 128) {
        dots.insert({std::int64_t{column} * x_step, frame.top + std::int64_t{row} * y_step});
      }
    }
  }
  return dots;
}

inline std::set<std::pair<std::int64_t, std::int64_t>> dot_set(const preview::Printout& printout) {
  std::set<std::pair<std::int64_t, std::int64_t>> dots;
  for (const preview::Dot& d : printout.dots) dots.insert({d.x, d.y});
  return dots;
}

}  // namespace kestravo::test_support
