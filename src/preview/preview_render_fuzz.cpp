// Fuzz target for the preview: any byte stream interpreted as a 9-pin ESC/P
// printout and drawn. Long streams (up to a megabyte, -max_len) must neither
// crash nor take memory out of proportion to their length (-rss_limit_mb in
// fuzz/preview_render_fuzz.options).
//
// Input layout:
//   byte 0     bit 0: strict reading; bit 1: grid drawing; bit 2: letter
//              pages; bits 3-4: the ink resolution (72, 144, 360, 720 dpi);
//              bits 5-7: the grid's horizontal resolution (0 = coarsest that
//              fits, then 60, 72, 120, 144, 240, 360, 720 dpi)
//   the rest   the stream
//
// Checked: a strict reading fails only with a reason, and a lenient one never
// fails; the dots lie within the head's travel; every picture has a size,
// and there is none only for a strip too long for one, with the reason;
// drawing a band of rows at the top, at the bottom and around the first and
// the last dot writes exactly that band (the band's buffer is sized to it, so
// a write past it is a sanitizer report).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "preview/escp_interpreter.h"
#include "preview/page_render.h"

namespace {

using namespace kestravo::preview;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr int kInkDpi[] = {72, 144, 360, 720};
constexpr int kGridDpi[] = {0, 60, 72, 120, 144, 240, 360, 720};
constexpr int kBand = 4;

void draw_band(const PageRenderer& renderer, std::size_t frame, std::int64_t first_row) {
  const Frame& f = renderer.frames()[frame];
  first_row = std::clamp<std::int64_t>(first_row, 0, std::max(0, f.height - kBand));
  const int rows = std::min(kBand, f.height - static_cast<int>(first_row));
  std::vector<std::uint8_t> band(static_cast<std::size_t>(f.width) * rows);
  renderer.render_rows(frame, static_cast<int>(first_row), rows, band.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t setup = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const Printout printout = interpret_stream(stream, {.strict = (setup & 1) != 0});
  check(!printout.failed || ((setup & 1) && !printout.error.empty()));
  if (printout.failed) return 0;
  for (const Dot& dot : printout.dots) check(dot.x >= 0 && dot.x < kHeadTravel);

  RenderSettings settings;
  settings.grid = (setup & 2) != 0;
  settings.paper = (setup & 4) ? Paper::letter : Paper::strip;
  settings.dpi = kInkDpi[(setup >> 3) & 3];
  settings.grid_x_dpi = kGridDpi[setup >> 5];
  const PageRenderer renderer(printout, settings);
  const auto& frames = renderer.frames();
  // No picture only for a strip too long to be one, and then a reason.
  check(frames.empty() == !renderer.problem().empty());
  if (frames.empty()) {
    check(settings.paper == Paper::strip);
    return 0;
  }
  for (const Frame& frame : frames) {
    check(frame.width > 0 && frame.height > 0 && frame.x_dpi > 0 && frame.y_dpi > 0);
  }
  // The first and the last picture, at their edges and where the ink is.
  const std::size_t last = frames.size() - 1;
  for (std::size_t f : {std::size_t{0}, last}) {
    const Frame& frame = frames[f];
    draw_band(renderer, f, 0);
    draw_band(renderer, f, frame.height - kBand);
    if (!printout.dots.empty()) {
      const auto [lowest, highest] =
          std::minmax_element(printout.dots.begin(), printout.dots.end(),
                              [](const Dot& a, const Dot& b) { return a.y < b.y; });
      for (const Dot* dot : {&*lowest, &*highest}) {
        const std::int64_t row =
            (std::int64_t{dot->y} - frame.top) * frame.y_dpi / kYStepsPerInch - kBand / 2;
        draw_band(renderer, f, row);
      }
    }
  }
  return 0;
}
