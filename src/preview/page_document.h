// The printed picture as a document for a printer that does not take ESC/P:
// the preview's own renderer and picture, one sheet a page of the paper, at
// true size, placed where the dot-matrix printer would have put it (the
// sheet's left edge where the print head starts a line, its top at the top
// of the form). The printer is taken to be loaded with the sheet: its forms
// are the sheet's length unless the printout sets another (ESC C); a page
// shorter than the sheet is followed by blank paper, one longer is cut at
// the sheet's foot.
//
// The document is made whole, in memory a band at a time, and written to the
// descriptor as it goes; the caller sends it only once this has returned "".
//
// Errors: returned as a one-line message, never thrown.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestravo::preview {

enum class PageFormat { kPdf, kPwgRaster, kAppleRaster };

struct PageSetup {
  PageFormat format = PageFormat::kPdf;
  double width_in = 8.5;  // the sheet (the printer's media)
  double height_in = 11.0;
  int dpi = 360;      // the picture's resolution, one the printer takes
  bool mono = false;  // 1 bit a pixel where the format allows
  int max_pages = 100;  // a printout of more pages is refused, not cut
};

// Draws `printout` (the bytes a 9-pin ESC/P printer would receive) as pages
// at true size, placed on the sheet where the dot-matrix printer would have
// put them (the same renderer and picture as the preview's PNG), and writes
// the whole document to `out_fd`. Returns "" on success, else a one-line message.
std::string write_page_document(std::span<const std::uint8_t> printout, const PageSetup& setup,
                                int out_fd);

}  // namespace kestravo::preview
