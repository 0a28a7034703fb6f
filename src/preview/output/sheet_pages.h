// The printout's pages as a document's pages: each page of the paper on a
// sheet of its own, at true size, its top left corner where the page's is
// (the sheet's left edge where the print head starts a line). A page shorter
// than the sheet is followed by blank paper; one longer is cut at the
// sheet's foot, as the sheet would end there. With the strip, the one page is
// as long as the picture.
//
// The documents (PDF, the raster formats) take the rows through
// DocumentPages; 1-bit pages have their pixels made here, ink where the
// picture is at least half dark (grey, or an RGB pixel's luma, as the PNG
// pictures are cut), unless the renderer drew them so already.
//
// Errors: returned as messages (empty on success), never thrown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "preview/output/pdf_output.h"
#include "preview/render/escp_interpreter.h"
#include "preview/render/page_render.h"

namespace kestravo::preview {

struct Sheet {
  double width_in = 8.5;
  double height_in = 11.0;
};

inline constexpr Sheet kLetterSheet{8.5, 11.0};
inline constexpr Sheet kA4Sheet{210 / 25.4, 297 / 25.4};

// The form length a printer loaded with this paper starts with: the sheet's
// length to the nearest 1/216 inch.
std::int32_t form_length_of(const Sheet& sheet);

enum class SheetPixels { kGrey, kRgb, kMono };

// One sheet's picture: `width` by `height` pixels covering the sheet from its
// top left corner (the picture may reach a fraction of a pixel past its
// right and bottom edges).
struct SheetPage {
  double width_in = 0;  // the sheet
  double height_in = 0;
  int width = 0;
  int height = 0;
  int x_dpi = 0;
  int y_dpi = 0;
  SheetPixels pixels = SheetPixels::kGrey;
};

// A document being written, a page at a time.
class DocumentPages {
 public:
  virtual ~DocumentPages() = default;
  virtual std::string begin_page(const SheetPage& page) = 0;
  // A row: one byte a pixel (grey), three (RGB), or (width + 7) / 8 with
  // the first pixel in the top bit, 1 paper and 0 ink (mono).
  virtual std::string row(const std::uint8_t* pixels) = 0;
  // Where the next row may be put, for row() to take as it is; null when
  // there is no such place.
  virtual std::uint8_t* row_space() { return nullptr; }
  virtual std::string end_page() = 0;
};

// The pages as a PDF document's.
class PdfPages : public DocumentPages {
 public:
  explicit PdfPages(PdfDocument& pdf) : pdf_(pdf) {}
  std::string begin_page(const SheetPage& page) override;
  std::string row(const std::uint8_t* pixels) override { return pdf_.write_row(pixels); }
  std::uint8_t* row_space() override { return pdf_.row_space(); }
  std::string end_page() override { return pdf_.end_page(); }

 private:
  PdfDocument& pdf_;
};

// The renderer's frames, put on sheets.
class SheetWriter : public FrameWriter {
 public:
  // `packed`: black and white rows come packed already, as the renderer
  // draws them with RenderSettings::mono (else they are made here from grey
  // or RGB ones).
  SheetWriter(DocumentPages& document, const Sheet& sheet, bool strip, bool mono,
              bool packed = false);

  bool begin(std::size_t index, const Frame& frame) override;
  bool row(const std::uint8_t* pixels) override;
  std::uint8_t* row_space() override;
  bool end() override;

  // Why the writing failed; empty when it did not.
  const std::string& problem() const { return problem_; }

 private:
  bool check(const std::string& problem);
  const std::uint8_t* converted(const std::uint8_t* pixels);

  DocumentPages& document_;
  Sheet sheet_;
  bool strip_;
  bool mono_;
  bool packed_rows_;
  SheetPage page_;
  bool colour_ = false;  // the frame's rows
  int rows_ = 0;         // of the frame's, taken so far
  std::vector<std::uint8_t> packed_;
  std::vector<std::uint8_t> blank_;  // a row of paper, as the document takes it
  std::string problem_;
};

}  // namespace kestravo::preview
