// The pictures a printout makes (lay_out) and the count of dots off a forced
// grid: see page_render.h.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "preview/render/page_render.h"

namespace kestravo::preview {
namespace {

// Paper kept above the first dot and below the last in a strip: 1/4 inch.
constexpr int kStripMargin = kYStepsPerInch / 4;
// The most rows a strip's picture may have: the tool's own limit (about
// 2,780 inches at 360 dpi). Common PNG readers refuse taller pictures by
// default; --page letter cuts a longer printout into pages.
constexpr std::int64_t kMaxPictureRows = 1000000;

// The paper's width in pixels, rounded up (8.5 inches unless set).
int paper_width(double inches, int x_dpi) {
  return static_cast<int>(std::ceil(inches * x_dpi - 1e-6));
}

}  // namespace

void FrameList::add_run(const Frame& first, std::int64_t step, int last_height, std::size_t count) {
  if (count == 0) return;
  runs_.push_back({first, step, last_height, size_, count});
  size_ += count;
}

Frame FrameList::operator[](std::size_t index) const {
  // The last run starting at or before the index.
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), index,
                                      [](std::size_t i, const Run& run) { return i < run.start; });
  const Run& run = *(after - 1);
  const std::size_t within = index - run.start;
  Frame frame = run.first;
  frame.top += static_cast<std::int64_t>(within) * run.step;
  if (within + 1 == run.count) frame.height = run.last_height;
  return frame;
}

Frame FrameList::at(std::size_t index) const {
  if (index >= size_) throw std::out_of_range("no such frame");
  return (*this)[index];
}

// The processor's own bit count where it has one (chosen when the program
// starts), rather than the library's loop the generic build calls.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__SANITIZE_ADDRESS__)
#define KESTRAVO_BIT_COUNT __attribute__((target_clones("popcnt", "default")))
#else
#define KESTRAVO_BIT_COUNT
#endif

namespace {

KESTRAVO_BIT_COUNT std::int64_t off_grid_dots(const std::uint16_t* pins, int columns, int x0,
                                              int pitch, int step) {
  std::int64_t count = 0;
  for (int i = 0; i < columns; ++i) {
    if (pins[i] != 0 && (x0 + i * pitch) % step != 0) {
      count += std::popcount(static_cast<unsigned>(pins[i]));
    }
  }
  return count;
}

}  // namespace

void OffGridCounter::strike(const HeadPass& pass) {
  count_ += off_grid_dots(pass.pins, pass.columns, pass.x0, pass.pitch, step_);
}

Layout lay_out(const Printout& printout, const RenderSettings& settings,
               std::int64_t off_grid_dots) {
  Layout layout;
  Frame frame;
  frame.colour = printout.colour_used;
  // Ink rows: a y step is dpi / 216 of one, a length rounded up.
  const auto ink_rows = [&](std::int64_t steps) { return (steps * settings.dpi + 215) / 216; };
  if (settings.grid) {
    if (settings.grid_x_dpi > 0) {
      assert(kXStepsPerInch % settings.grid_x_dpi == 0);
      layout.grid_x_step = kXStepsPerInch / settings.grid_x_dpi;
      if (off_grid_dots > 0) {
        layout.warnings.push_back(std::to_string(off_grid_dots) +
                                  " dots lie between the columns of a " +
                                  std::to_string(settings.grid_x_dpi) +
                                  " dpi grid and are drawn at the column to their left");
      }
    } else {
      const int step = std::gcd(kXStepsPerInch, printout.column_pitch_gcd);
      layout.grid_x_step = step == 0 || step == kXStepsPerInch ? kXStepsPerInch / 60 : step;
    }
    frame.x_dpi = kXStepsPerInch / layout.grid_x_step;
  } else {
    assert(settings.dpi > 0);
    frame.x_dpi = frame.y_dpi = settings.dpi;
  }
  frame.width = paper_width(settings.paper_width_in, frame.x_dpi);
  if (!printout.any_dots)
    layout.warnings.push_back("nothing was printed; the picture is blank paper");
  const std::int32_t first_y = printout.any_dots ? printout.first_y : 0;
  const std::int32_t last_y = printout.any_dots ? printout.last_y : 0;

  if (settings.paper == Paper::kStrip) {
    frame.top = first_y - kStripMargin;
    const std::int64_t span = std::int64_t{last_y} + kStripMargin - frame.top;
    std::int64_t rows;
    if (settings.grid) {
      layout.grid_y_step = std::popcount(printout.y_residues) <= 1 ? 3 : 1;
      frame.y_dpi = kYStepsPerInch / layout.grid_y_step;
      rows = span / layout.grid_y_step + 1;
    } else {
      rows = ink_rows(span);
    }
    if (rows > kMaxPictureRows) {
      layout.problem = "the paper is " + std::to_string(rows / frame.y_dpi) +
                       " inches long, too long for one picture; --page letter cuts it into pages";
      return layout;
    }
    frame.height = static_cast<int>(rows);
    layout.frames.add_run(frame, 0, frame.height, 1);
    return layout;
  }

  // Pages: every form cut into its pages, up to the last one a dot is
  // struck on (the ink of a dot just above a cut still reaches onto the next
  // page when there is one, but makes none of its own). A run of pages a
  // form: only the last of a form's pages can be shorter than the form.
  const std::int64_t last_needed = last_y;
  struct Run {
    std::int64_t top;
    std::int32_t length;
    std::int32_t last_length;
    std::int64_t count;
  };
  std::vector<Run> runs;
  std::int64_t pages = 0;
  const auto& forms = printout.forms;
  for (std::size_t f = 0; f < forms.size(); ++f) {
    const std::int64_t top = forms[f].top;
    const std::int64_t end =
        f + 1 < forms.size() ? forms[f + 1].top : std::numeric_limits<std::int64_t>::max();
    const std::int64_t stop = std::min(end, last_needed + 1);
    if (stop <= top) break;
    const std::int32_t length = forms[f].length;
    const std::int64_t count = (stop - top + length - 1) / length;
    const std::int64_t kept = std::min(count, std::int64_t{settings.max_pages} - pages);
    if (kept > 0) {
      const std::int64_t last_top = top + (kept - 1) * length;
      runs.push_back({top, length,
                      static_cast<std::int32_t>(std::min<std::int64_t>(length, end - last_top)),
                      kept});
      pages += kept;
    }
    layout.pages_in_all += count;
  }
  if (runs.empty()) {
    const std::int32_t length = forms.empty() ? kPageLength : forms[0].length;
    runs.push_back({0, length, length, 1});
    layout.pages_in_all = 1;
  }
  layout.pages_cut = layout.pages_in_all > settings.max_pages;
  if (settings.grid) {
    // Rows at the pin pitch when every dot and every page top are on it
    // (the first three tops of a run have every residue its tops have).
    unsigned residues = printout.y_residues;
    bool whole = true;
    for (const Run& run : runs) {
      for (std::int64_t i = 0; i < std::min<std::int64_t>(run.count, 3); ++i) {
        residues |= 1u << ((run.top + i * run.length) % 3);
      }
      whole = whole && run.length % 3 == 0 && run.last_length % 3 == 0;
    }
    layout.grid_y_step = whole && std::popcount(residues) == 1 ? 3 : 1;
    frame.y_dpi = kYStepsPerInch / layout.grid_y_step;
  }
  auto rows_of = [&](std::int32_t length) {
    return static_cast<int>(settings.grid ? length / layout.grid_y_step : ink_rows(length));
  };
  for (const Run& run : runs) {
    frame.top = run.top;
    frame.height = rows_of(run.length);
    layout.frames.add_run(frame, run.length, rows_of(run.last_length),
                          static_cast<std::size_t>(run.count));
  }
  return layout;
}

}  // namespace kestravo::preview
