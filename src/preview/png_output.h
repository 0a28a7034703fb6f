// Writes 8-bit grey-scale PNG files whose pHYs chunk records the physical
// resolution (pixels per metre, horizontal and vertical apart), taking the
// rows one after another so that a tall picture never has to be held whole.
//
// Errors: returned as a message (empty on success), never thrown; libpng's
// longjmp error handling stays inside png_output.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kestravo::preview {

struct PngPicture {
  int width = 0;
  int height = 0;
  int x_dpi = 0;
  int y_dpi = 0;
};

// Fills one row (width bytes) of the picture; called for rows 0, 1, 2, ...
using RowSource = std::function<void(int row, std::uint8_t* pixels)>;

// On failure the partly written file is removed and the reason returned.
std::string write_gray_png(const std::string& path, const PngPicture& picture,
                           const RowSource& rows);

// Pixels per metre for a resolution in dots per inch, as pHYs records it.
std::uint32_t pixels_per_metre(int dpi);

}  // namespace kestravo::preview
