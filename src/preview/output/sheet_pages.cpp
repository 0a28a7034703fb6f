/*
 * Fits rendered frames to sheets of paper and passes their rows to a document. SheetWriter fixes
 * the sheet's pixel size and format in begin(), then counts rows, so that a finished page has
 * page_.height of them however long the frame was. A document's error message is kept in problem_
 * and becomes false for the caller.
 */
#include "preview/output/sheet_pages.h"

#include <algorithm>
#include <cmath>

#include "preview/render/pixel_loops.h"

namespace kestravo::preview {

std::int32_t form_length_of(const Sheet& sheet) {
  // Letter gives 11 x 216 = 2376 steps; A4 gives 2525.67, rounded to 2526.
  return static_cast<std::int32_t>(std::lround(sheet.height_in * kYStepsPerInch));
}

std::string PdfPages::begin_page(const SheetPage& page) {
  PdfPage pdf_page;
  pdf_page.width_pt = page.width_in * 72;
  pdf_page.height_pt = page.height_in * 72;
  pdf_page.width = page.width;
  pdf_page.height = page.height;
  pdf_page.x_dpi = page.x_dpi;
  pdf_page.y_dpi = page.y_dpi;
  pdf_page.samples = page.pixels == SheetPixels::kRgb    ? PdfSamples::kRgb8
                     : page.pixels == SheetPixels::kMono ? PdfSamples::kGrey1
                                                         : PdfSamples::kGrey8;
  return pdf_.begin_page(pdf_page);
}

SheetWriter::SheetWriter(DocumentPages& document, const Sheet& sheet, bool strip, bool mono,
                         bool packed)
    : document_(document),
      sheet_(sheet),
      strip_(strip),
      mono_(mono),
      packed_rows_(mono && packed) {}

bool SheetWriter::check(const std::string& problem) {
  if (problem.empty()) return true;
  problem_ = problem;
  return false;
}

bool SheetWriter::begin(std::size_t /*index*/, const Frame& frame) {
  page_ = SheetPage{};
  page_.width_in = sheet_.width_in;
  page_.width = frame.width;
  page_.x_dpi = frame.x_dpi;
  page_.y_dpi = frame.y_dpi;
  if (strip_) {
    page_.height = frame.height;
    page_.height_in = static_cast<double>(frame.height) / frame.y_dpi;
  } else {
    page_.height_in = sheet_.height_in;
    page_.height = static_cast<int>(std::lround(sheet_.height_in * frame.y_dpi));
  }
  colour_ = frame.colour;
  page_.pixels = mono_ ? SheetPixels::kMono : colour_ ? SheetPixels::kRgb : SheetPixels::kGrey;
  rows_ = 0;
  const std::size_t width = static_cast<std::size_t>(frame.width);
  if (mono_) {
    // Part bytes round up: 3060 pixels take 383 bytes. Blank bytes are 0xFF since a 1 bit is
    // paper.
    packed_.assign((width + 7) / 8, 0);
    blank_.assign((width + 7) / 8, 0xFF);
  } else {
    blank_.assign(width * (colour_ ? 3 : 1), 255);
  }
  return check(document_.begin_page(page_));
}

const std::uint8_t* SheetWriter::converted(const std::uint8_t* pixels) {
  if (!mono_ || packed_rows_) return pixels;
  if (colour_) {
    pixels::rgb_to_mono(pixels, page_.width, packed_.data());
  } else {
    pixels::grey_to_mono(pixels, page_.width, packed_.data());
  }
  return packed_.data();
}

// A cut row still returns true, since false would stop the renderer before the frames that follow.
bool SheetWriter::row(const std::uint8_t* pixels) {
  // Rows past the sheet's foot are not on paper.
  if (rows_++ >= page_.height) return true;
  return check(document_.row(converted(pixels)));
}

std::uint8_t* SheetWriter::row_space() {
  // Rows still to be packed cannot go straight into space meant for 1-bit pixels, and past the
  // foot no row is taken.
  return (mono_ && !packed_rows_) || rows_ >= page_.height ? nullptr : document_.row_space();
}

bool SheetWriter::end() {
  // A 4-inch form on A4 at 216 dpi has 864 rows of the sheet's 2526, so 1662 blank ones follow; a
  // cut frame gets none.
  for (; rows_ < page_.height; ++rows_) {
    if (!check(document_.row(blank_.data()))) return false;
  }
  return check(document_.end_page());
}

}  // namespace kestravo::preview
