// The pages as a PWG raster or Apple raster document, written by the CUPS
// image library (cupsimage_library.h) with the header it makes for the
// sheet's media, the resolution and the colour: 1-bit black for mono pages
// in PWG raster, else 8-bit grey or RGB (Apple raster has no 1-bit form).
// A picture a pixel wider or longer than the header's page (the two round
// the sheet differently) is cut to it, or made up with paper.
//
// Errors: returned as messages (empty on success), never thrown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "preview/output/cupsimage_library.h"
#include "preview/output/sheet_pages.h"

namespace kestravo::preview {

class RasterPages : public DocumentPages {
 public:
  // Loads the library; the message says why not, or "" (then open()).
  static std::string load();
  // Written to `fd`, which stays open; `pages` is the document's page count,
  // which the headers carry.
  RasterPages(int fd, bool apple, int pages);
  ~RasterPages() override;
  RasterPages(const RasterPages&) = delete;
  RasterPages& operator=(const RasterPages&) = delete;

  std::string begin_page(const SheetPage& page) override;
  std::string row(const std::uint8_t* pixels) override;
  std::string end_page() override;
  // After the last page.
  std::string finish();

 private:
  std::string write_line(const std::uint8_t* line);

  int fd_;
  bool apple_;
  int pages_;
  cups_raster_t* raster_ = nullptr;
  SheetPage page_;
  std::uint32_t width_ = 0;  // the header's
  std::uint32_t height_ = 0;
  std::uint32_t line_bytes_ = 0;
  bool black_bits_ = false;  // 1-bit, 1 ink
  std::uint32_t rows_ = 0;
  std::vector<std::uint8_t> line_;
  std::vector<std::uint8_t> blank_;
};

}  // namespace kestravo::preview
