// Images for the anchors that make an ESC/P stream from a picture: the flag's
// bit image taken back out of the program's own printer stream, a PNG picture
// read in, and either written as a one-page PostScript program that draws it.
//
// Errors: returned as values (nullopt, false); nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestravo::bench {

// A one-bit picture, row by row, true where there is ink.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<bool> ink;
  bool at(int x, int y) const { return ink[static_cast<std::size_t>(y) * width + x]; }
};

// The bit-image passes of a stream as the printer would strike them, at
// 120 dpi across and 72 dpi down (a 60 dpi column is two pixels wide). Reads
// ESC A (skipped), ESC K, ESC L, CR and LF; stops at ESC @ (text follows).
// nullopt when there is no bit image in the stream.
std::optional<Bitmap> bit_image_of_stream(const std::string& stream);

// A PNG picture, a pixel darker than mid-grey counting as ink.
std::optional<Bitmap> read_png(const std::string& path);

// A PostScript page of exactly the picture's size at the given resolution
// that draws it with the image operator.
std::string postscript_page(const Bitmap& bitmap, int x_dpi, int y_dpi);

}  // namespace kestravo::bench
