/*
 * Turns printer streams and PNG files into one-bit pictures, and such a picture into a PostScript
 * page. The stream reader works in two passes: it first collects every printed column with its
 * position, then sizes the bitmap to fit them and sets the dots. Both readers yield the same
 * row-by-row Bitmap with true for ink, which is what the PostScript writer takes; it inverts the
 * bits, because there 0 is black. The functions share no state and can be called in any order.
 */
#include "page_image.h"

#include <png.h>

#include <algorithm>
#include <cstdio>

namespace kestravo::bench {

namespace {

constexpr unsigned char kEscape = 27;

struct Column {
  int x;      // left edge, 1/120 inch
  int width;  // 1 at 120 dpi, 2 at 60 dpi
  int pass;   // printer line
  unsigned char dots;
};

}  // namespace

// Columns are kept in a list because the width and height are known only once the whole stream has
// been read.
std::optional<Bitmap> bit_image_of_stream(const std::string& stream) {
  std::vector<Column> columns;
  int x = 0;
  int pass = 0;
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(stream[at]); };
  while (i < stream.size()) {
    const unsigned char b = byte(i);
    if (b == '\r') {
      x = 0;
      ++i;
    } else if (b == '\n') {
      // A line feed leaves x alone; only CR takes the head back to the left edge.
      ++pass;
      ++i;
    } else if (b == kEscape && i + 1 < stream.size()) {
      const unsigned char command = byte(i + 1);
      if (command == '@') break;
      if (command == 'A') {
        i += 3;  // ESC A n
      } else if ((command == 'K' || command == 'L') && i + 3 < stream.size()) {
        // ESC K|L nL nH, then nL + 256 nH column bytes.
        const int count = byte(i + 2) + 256 * byte(i + 3);
        // K columns are two units of 1/120 inch wide, L columns one. With nL = 64 and nH = 1 the
        // count is 320, which covers 640 units in K and 320 in L.
        const int width = command == 'K' ? 2 : 1;
        i += 4;
        // Data bytes are consumed here, so a 10, 13 or 27 among them is dots and not a command. A
        // stream cut short ends the loop early and keeps the columns read so far.
        for (int c = 0; c < count && i < stream.size(); ++c, ++i) {
          columns.push_back({x, width, pass, byte(i)});
          x += width;
        }
      } else {
        i += 2;
      }
    } else {
      ++i;
    }
  }
  if (columns.empty()) return std::nullopt;
  Bitmap bitmap;
  for (const Column& c : columns) {
    bitmap.width = std::max(bitmap.width, c.x + c.width);
    // Each pass is 8 pins high, so a column in pass 2 needs 24 rows. Blank columns count towards
    // the size too.
    bitmap.height = std::max(bitmap.height, (c.pass + 1) * 8);
  }
  bitmap.ink.assign(static_cast<std::size_t>(bitmap.width) * bitmap.height, false);
  for (const Column& c : columns) {
    for (int pin = 0; pin < 8; ++pin) {
      if (!(c.dots & (0x80 >> pin))) continue;  // bit 7 is the top pin
      for (int dx = 0; dx < c.width; ++dx) {
        // Dots are only ever set, so passes struck over one another on the same line add up.
        bitmap.ink[static_cast<std::size_t>(c.pass * 8 + pin) * bitmap.width + c.x + dx] = true;
      }
    }
  }
  return bitmap;
}

std::optional<Bitmap> read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_GRAY;
  std::vector<png_byte> gray(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, gray.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  Bitmap bitmap;
  bitmap.width = static_cast<int>(image.width);
  bitmap.height = static_cast<int>(image.height);
  bitmap.ink.resize(gray.size());
  // One grey byte per pixel, with no row padding, so the index is the same in both arrays; 127 is
  // ink and 128 is not.
  for (std::size_t p = 0; p < gray.size(); ++p) bitmap.ink[p] = gray[p] < 128;
  return bitmap;
}

std::string postscript_page(const Bitmap& bitmap, int x_dpi, int y_dpi) {
  const double width_pt = bitmap.width * 72.0 / x_dpi;
  const double height_pt = bitmap.height * 72.0 / y_dpi;
  char head[512];
  std::snprintf(head, sizeof head,
                "%%!PS\n"
                "<< /PageSize [%.3f %.3f] >> setpagedevice\n"
                "%.3f %.3f scale\n"
                // One sample a bit, 0 black; the matrix puts row 0 at the top.
                "%d %d 1 [%d 0 0 %d 0 %d] currentfile /ASCIIHexDecode filter image\n",
                width_pt, height_pt, width_pt, height_pt, bitmap.width, bitmap.height, bitmap.width,
                -bitmap.height, bitmap.height);
  std::string out = head;
  static constexpr char kHex[] = "0123456789abcdef";
  const int row_bytes = (bitmap.width + 7) / 8;
  out.reserve(out.size() + static_cast<std::size_t>(row_bytes) * bitmap.height * 2 + bitmap.height +
              16);
  for (int y = 0; y < bitmap.height; ++y) {
    for (int bx = 0; bx < row_bytes; ++bx) {
      unsigned v = 0;
      for (int bit = 0; bit < 8; ++bit) {
        const int x = bx * 8 + bit;
        // Each row is filled up to a whole byte with white: a picture 10 pixels wide takes 2
        // bytes, and the last 6 bits are 1.
        const bool white = x >= bitmap.width || !bitmap.at(x, y);
        v = (v << 1) | (white ? 1u : 0u);
      }
      out += kHex[v >> 4];
      out += kHex[v & 15];
    }
    out += '\n';
  }
  // The > ends the hex data, so that the interpreter reads showpage as a command again.
  out += ">\nshowpage\n";
  return out;
}

}  // namespace kestravo::bench
