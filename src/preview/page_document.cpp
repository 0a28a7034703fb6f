/*
 * Checks the page setup, then reads the same ESC/P bytes twice: once without a renderer, to learn
 * what the layout needs, and once to draw. Rows go from BandRenderer, through ResampledFrames when
 * the drawing resolution is not the wanted one, to SheetWriter and on to the raster or PDF pages.
 * Setup and page-limit errors return before anything is written to the descriptor.
 */
#include "preview/page_document.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/unique_fd.h"
#include "preview/output/atomic_file.h"
#include "preview/output/pdf_output.h"
#include "preview/output/raster_output.h"
#include "preview/output/sheet_pages.h"
#include "preview/render/escp_interpreter.h"
#include "preview/render/page_render.h"
#include "preview/render/resampled_frames.h"
#include "preview/render/stream_input.h"

namespace kestravo::preview {
namespace {

constexpr int kLeastDpi = 50;
constexpr int kMaxDpi = 1440;
constexpr double kLargestSheetIn = 200;  // a PDF page's largest side

}  // namespace

std::string write_page_document(std::span<const std::uint8_t> printout, const PageSetup& setup,
                                int out_fd) {
  // Written as a negated range test so that a NaN size is refused too.
  if (!(setup.width_in > 0 && setup.width_in <= kLargestSheetIn && setup.height_in > 0 &&
        setup.height_in <= kLargestSheetIn)) {
    return "the sheet must be from 0 to 200 inches each way";
  }
  if (setup.dpi < kLeastDpi || setup.dpi > kMaxDpi) {
    return "the page's resolution must be from 50 to 1440 dpi, not " + std::to_string(setup.dpi);
  }
  if (setup.max_pages < 1) return "the page limit must be at least 1";
  const bool raster = setup.format != PageFormat::kPdf;
  if (raster) {
    if (std::string problem = RasterPages::load(); !problem.empty()) return problem;
  }
  const Sheet sheet{setup.width_in, setup.height_in};
  const std::string_view bytes(reinterpret_cast<const char*>(printout.data()), printout.size());
  // One form above the page limit, so that a printout over it can be told from one that just fits:
  // 101 for a limit of 100. Both passes share these options so that their forms agree.
  const InterpretOptions options{.max_forms = static_cast<std::size_t>(setup.max_pages) + 1,
                                 .form_length = form_length_of(sheet)};
  Printout summary;
  {
    StreamInput input(bytes);
    summary = interpret(input, nullptr, options);
  }
  RenderSettings settings;
  // The ink is drawn at multiples of 72 dpi; another resolution is made
  // from the next finer one.
  settings.dpi = drawing_dpi(setup.dpi);
  // Set for other sheets too, such as A4; the sheet's own width goes in paper_width_in.
  settings.paper = Paper::kLetter;
  settings.max_pages = setup.max_pages;
  settings.paper_width_in = setup.width_in;
  const Layout layout = lay_out(summary, settings);
  if (!layout.problem.empty()) return layout.problem;
  if (layout.pages_cut) {
    return "the printout has " + std::to_string(layout.pages_in_all) + " pages, more than " +
           std::to_string(setup.max_pages);
  }

  auto draw = [&](DocumentPages& pages) {
    // With `packed` left false, rows arrive as grey or RGB and 1-bit pixels are made last, after
    // any resampling.
    SheetWriter writer(pages, sheet, false, setup.mono);
    ResampledFrames resampled(writer, setup.dpi, sheet.width_in);
    FrameWriter& frames = settings.dpi == setup.dpi ? static_cast<FrameWriter&>(writer) : resampled;
    BandRenderer renderer(layout, settings, frames);
    StreamInput input(bytes);
    interpret(input, &renderer, options);
    return renderer.finish() ? std::string() : writer.problem();
  };
  std::string problem;
  if (raster) {
    // The page count must be known before the first header is written, hence the layout
    // beforehand.
    RasterPages pages(out_fd, setup.format == PageFormat::kAppleRaster,
                      static_cast<int>(layout.frames.size()));
    problem = draw(pages);
    if (problem.empty()) problem = pages.finish();
  } else {
    // On a descriptor of its own, so that the caller's stays open.
    FdWriter out{UniqueFd(::dup(out_fd))};
    if (!out.is_open()) return std::string("cannot write the document: ") + std::strerror(errno);
    PdfDocument pdf(out);
    PdfPages pages(pdf);
    problem = draw(pages);
    if (problem.empty()) problem = pdf.finish();
    // A write error may show only on closing, so the close counts towards success.
    if (problem.empty()) problem = out.close();
  }
  if (!problem.empty()) return "cannot write the document: " + problem;
  return {};
}

}  // namespace kestravo::preview
