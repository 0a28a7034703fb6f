/*
 * Writes sheets as pages of a CUPS raster stream, PWG or Apple, through the loaded CUPS image
 * library. begin_page opens the stream for the first page and takes the page's size and line
 * length from the header the library fills in. row() then crops each picture row to that size or
 * pads it with paper, and end_page adds the rows still lacking. finish closes the stream after the
 * last page.
 */
#include "preview/output/raster_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "preview/output/cupsimage_library.h"

namespace kestravo::preview {

std::string RasterPages::load() {
  std::string why;
  if (load_cupsimage_library(&why)) return {};
  return "the CUPS image library cannot be loaded (" + why + ")";
}

RasterPages::RasterPages(int fd, bool apple, int pages) : fd_(fd), apple_(apple), pages_(pages) {}

RasterPages::~RasterPages() {
  // Reached with a stream only when finish() was not called; finish() clears the pointer, so it is
  // not closed twice.
  if (raster_ != nullptr) cupsimage_api().cupsRasterClose(raster_);
}

std::string RasterPages::begin_page(const SheetPage& page) {
  const CupsImageApi& cups = cupsimage_api();
  if (raster_ == nullptr) {
    raster_ = cups.cupsRasterOpen(fd_, apple_ ? CUPS_RASTER_WRITE_APPLE : CUPS_RASTER_WRITE_PWG);
    if (raster_ == nullptr) return cups.cupsRasterErrorString();
  }
  // Kept because row() needs the picture's own width and pixel kind, which can differ from the
  // header's.
  page_ = page;
  // The media in hundredths of a millimetre: a standard size's name when
  // the sheet is one, else a custom one.
  pwg_media_t* media = cups.pwgMediaForSize(static_cast<int>(std::lround(page.width_in * 2540)),
                                            static_cast<int>(std::lround(page.height_in * 2540)));
  // 8.5 by 11 inches is asked for as 21590 by 27940.
  if (media == nullptr) return "no media of the sheet's size";
  // Only PWG output keeps 1-bit rows; for Apple row() widens them to grey bytes.
  black_bits_ = page.pixels == SheetPixels::kMono && !apple_;
  const char* type = page.pixels == SheetPixels::kRgb ? "srgb_8"
                     : black_bits_                    ? "black_1"
                                                      : "sgray_8";
  cups_page_header2_t header{};
  if (cups.cupsRasterInitPWGHeader(&header, media, type, page.x_dpi, page.y_dpi, "one-sided",
                                   nullptr) == 0) {
    return cups.cupsRasterErrorString();
  }
  header.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = static_cast<unsigned>(pages_);
  if (cups.cupsRasterWriteHeader2(raster_, &header) == 0) return cups.cupsRasterErrorString();
  // The header's size rules from here on: the reader expects exactly height_ lines of line_bytes_
  // bytes.
  width_ = header.cupsWidth;
  height_ = header.cupsHeight;
  line_bytes_ = header.cupsBytesPerLine;
  line_.assign(line_bytes_, 0);
  // Paper: white for grey and RGB, no bits for 1-bit black.
  blank_.assign(line_bytes_, black_bits_ ? 0x00 : 0xFF);
  rows_ = 0;
  return {};
}

std::string RasterPages::write_line(const std::uint8_t* line) {
  if (cupsimage_api().cupsRasterWritePixels(raster_, const_cast<unsigned char*>(line),
                                            line_bytes_) != line_bytes_) {
    return std::strerror(errno);
  }
  return {};
}

std::string RasterPages::row(const std::uint8_t* pixels) {
  if (rows_ >= height_) return {};  // past the page's foot
  ++rows_;
  const auto width = static_cast<std::uint32_t>(page_.width);
  // Starting from paper leaves whatever the picture does not cover blank.
  std::memcpy(line_.data(), blank_.data(), line_bytes_);
  switch (page_.pixels) {
    case SheetPixels::kGrey:
      std::memcpy(line_.data(), pixels, std::min(width, width_));
      break;
    case SheetPixels::kRgb:
      std::memcpy(line_.data(), pixels, 3 * std::size_t{std::min(width, width_)});
      break;
    case SheetPixels::kMono:
      if (black_bits_) {
        // 1 is paper in the picture, ink in the document; bits past the
        // page's width stay paper.
        const std::size_t bytes = std::min<std::size_t>((width + 7) / 8, line_bytes_);
        for (std::size_t i = 0; i < bytes; ++i) line_[i] = static_cast<std::uint8_t>(~pixels[i]);
        // Inverting turns zero padding bits into ink, so they are cleared. With width_ 12 the
        // shift by 4 gives 0x0FF0, whose low byte F0 keeps the last byte's four pixels.
        if (width_ % 8 != 0 && width >= width_) {
          line_[line_bytes_ - 1] &= static_cast<std::uint8_t>(0xFF00u >> (width_ % 8));
        }
        // The same for a picture narrower than the page: 10 pixels end in byte 1, where the mask
        // C0 keeps two.
        if (width < width_ && width % 8 != 0) {
          line_[(width - 1) / 8] &= static_cast<std::uint8_t>(0xFF00u >> (width % 8));
        }
      } else {
        for (std::uint32_t x = 0; x < std::min(width, width_); ++x) {
          // The leftmost pixel is the top bit: pixel 10 is bit 5 of byte 1. A set bit is paper, so
          // 255.
          line_[x] = (pixels[x / 8] >> (7 - x % 8) & 1u) != 0 ? 255 : 0;
        }
      }
      break;
  }
  return write_line(line_.data());
}

std::string RasterPages::end_page() {
  // A page short of lines would make the reader take the next page's header for pixels.
  for (; rows_ < height_; ++rows_) {
    if (std::string problem = write_line(blank_.data()); !problem.empty()) return problem;
  }
  return {};
}

std::string RasterPages::finish() {
  // The stream is opened by begin_page, so none here means no page was begun, or it is already
  // finished.
  if (raster_ == nullptr) return "the document has no pages";
  cupsimage_api().cupsRasterClose(raster_);
  raster_ = nullptr;
  return {};
}

}  // namespace kestravo::preview
