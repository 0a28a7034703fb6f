// Writes a PDF document of pages that each hold one picture at its true
// size, its top left corner at the page's top left corner.
//
// A picture's data is its PNG file's deflate stream as it stands (the PNG
// writer's rows, each behind its filter byte), embedded with FlateDecode and
// the PNG predictors, so that a page costs what its PNG does; only the PNG's
// own chunk framing is left out. The samples are 8-bit grey, 8-bit RGB or
// 1-bit grey (1 is paper), given as they go in the file: for 1 bit a row of
// (width + 7) / 8 bytes, the first pixel in the top bit.
//
// Pages are written as they come, so that a document never has to be held
// whole; the page tree and the cross-reference table follow the last one.
//
// Errors: returned as a message (empty on success), never thrown. After one,
// the document is not usable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "preview/output/atomic_file.h"

namespace kestravo::preview {

enum class PdfSamples { kGrey8, kRgb8, kGrey1 };

struct PdfPage {
  double width_pt = 612;  // the page (MediaBox), in points
  double height_pt = 792;
  int width = 0;  // the picture, in pixels
  int height = 0;
  int x_dpi = 0;  // its resolution: it is width * 72 / x_dpi points wide
  int y_dpi = 0;
  PdfSamples samples = PdfSamples::kGrey8;
};

// The bytes of one row of a picture of `width` pixels.
std::size_t pdf_row_bytes(PdfSamples samples, int width);

class PdfDocument {
 public:
  // `out` stays the caller's: finish() flushes it and leaves it open.
  explicit PdfDocument(FdWriter& out);
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  std::string begin_page(const PdfPage& page);
  // pdf_row_bytes() of the page's samples, the rows from the top.
  std::string write_row(const std::uint8_t* samples);
  // Where the next row may be put, for write_row() to take without a copy;
  // null when there is none.
  std::uint8_t* row_space();
  // After the picture's last row.
  std::string end_page();
  // After the last page: the page tree, the cross-reference table and the
  // trailer. A document of no pages is refused.
  std::string finish();

  struct State;  // pdf_output.cpp's own

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kestravo::preview
