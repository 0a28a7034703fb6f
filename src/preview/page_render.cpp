#include "preview/page_render.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numeric>

namespace kestravo::preview {
namespace {

constexpr double kMmPerInch = 25.4;
// A pin strike on paper: solid ink (90% or more) over a core about 0.35 mm
// across, and an edge where the ribbon's ink spreads into the paper, at half
// strength 0.45 mm across and fading out by about 0.6 mm. The spread is what
// closes the gaps between dots 1/60 inch apart (0.42 mm), so that a solid
// area prints solid; a single missing dot at 1/120 inch mostly closes too,
// as on paper, while larger holes such as the stars keep their shape.
constexpr double kHalfInkDiameterMm = 0.45;
constexpr double kEdgeSoftnessMm = 0.06;
// Ink weaker than this is left out, so that blank paper stays exactly white.
constexpr float kFaintestInk = 1.0f / 1024;
// Paper kept above the first dot and below the last in a strip: 1/4 inch.
constexpr int kStripMargin = kYStepsPerInch / 4;
// The most rows a picture may have (the PNG library's limit).
constexpr std::int64_t kMaxPictureRows = 1000000;
// Sub-samples a pixel side when the dot stamps are made.
constexpr int kSamples = 8;
constexpr int kXPhases = 10;  // 720 / 72: x positions a pixel is split into
constexpr int kYPhases = 3;   // 216 / 72

double ink_at(double distance_mm) {
  return 0.5 * std::erfc((distance_mm - kHalfInkDiameterMm / 2) / kEdgeSoftnessMm);
}

// How far from a dot's centre its ink reaches, in millimetres.
double ink_reach_mm() {
  double reach = kHalfInkDiameterMm / 2;
  while (ink_at(reach) >= kFaintestInk) reach += 0.005;
  return reach;
}

int paper_width(int x_dpi) {
  return (17 * x_dpi + 1) / 2;
}  // 8.5 inches, rounded up

}  // namespace

PageRenderer::PageRenderer(const Printout& printout, const RenderSettings& settings)
    : settings_(settings), dots_(printout.dots) {
  std::stable_sort(dots_.begin(), dots_.end(),
                   [](const Dot& a, const Dot& b) { return a.y < b.y; });
  if (settings_.grid) {
    lay_out_grid(printout);
  } else {
    assert(settings_.dpi > 0 && settings_.dpi % 72 == 0);
    build_stamps();
    lay_out_ink();
  }
  if (dots_.empty()) warnings_.push_back("nothing was printed; the picture is blank paper");
}

void PageRenderer::add_strip(std::int64_t rows, Frame frame) {
  if (rows > kMaxPictureRows) {
    problem_ = "the paper is " + std::to_string(rows / frame.y_dpi) +
               " inches long, too long for one picture; --page letter cuts it into pages";
    return;
  }
  frame.height = static_cast<int>(rows);
  frames_.push_back(frame);
}

void PageRenderer::lay_out_grid(const Printout& printout) {
  const bool strip = settings_.paper == Paper::strip;
  const std::int32_t first_y = dots_.empty() ? 0 : dots_.front().y;
  if (settings_.grid_x_dpi > 0) {
    assert(kXStepsPerInch % settings_.grid_x_dpi == 0);
    grid_x_step_ = kXStepsPerInch / settings_.grid_x_dpi;
  } else {
    int step = std::gcd(kXStepsPerInch, printout.column_pitch_gcd);
    for (const Dot& dot : dots_) step = std::gcd(step, dot.x);
    grid_x_step_ = step == 0 || step == kXStepsPerInch ? kXStepsPerInch / 60 : step;
  }
  // Rows at the pin pitch unless a dot lies between pin rows.
  grid_y_step_ = 3;
  for (const Dot& dot : dots_) {
    if ((dot.y - (strip ? first_y : 0)) % 3 != 0) grid_y_step_ = 1;
  }
  std::int64_t off_grid = 0;
  for (const Dot& dot : dots_) off_grid += dot.x % grid_x_step_ != 0;
  if (off_grid > 0) {
    warnings_.push_back(std::to_string(off_grid) + " dots lie between the columns of a " +
                        std::to_string(kXStepsPerInch / grid_x_step_) +
                        " dpi grid and are drawn at the column to their left");
  }

  Frame frame;
  frame.x_dpi = kXStepsPerInch / grid_x_step_;
  frame.y_dpi = kYStepsPerInch / grid_y_step_;
  frame.width = paper_width(frame.x_dpi);
  if (strip) {
    const std::int32_t last_y = dots_.empty() ? 0 : dots_.back().y;
    frame.top = first_y - kStripMargin;
    add_strip((std::int64_t{last_y} + kStripMargin - frame.top) / grid_y_step_ + 1, frame);
    return;
  }
  frame.height = kPageLength / grid_y_step_;
  const std::int64_t pages = dots_.empty() ? 1 : dots_.back().y / kPageLength + 1;
  for (std::int64_t page = 0; page < pages; ++page) {
    frame.top = page * kPageLength;
    frames_.push_back(frame);
  }
}

void PageRenderer::lay_out_ink() {
  Frame frame;
  frame.x_dpi = frame.y_dpi = settings_.dpi;
  frame.width = paper_width(settings_.dpi);
  const int k = settings_.dpi / 72;
  if (settings_.paper == Paper::strip) {
    const std::int32_t first_y = dots_.empty() ? 0 : dots_.front().y;
    const std::int32_t last_y = dots_.empty() ? 0 : dots_.back().y;
    frame.top = first_y - kStripMargin;
    add_strip(((std::int64_t{last_y} + kStripMargin - frame.top) * k + 2) / 3, frame);
    return;
  }
  frame.height = kPageLength * k / 3;
  // The ink of a dot just above a cut reaches onto the next page.
  const auto reach =
      static_cast<std::int32_t>(std::ceil(ink_reach_mm() / kMmPerInch * kYStepsPerInch));
  const std::int64_t pages = dots_.empty() ? 1 : (dots_.back().y + reach) / kPageLength + 1;
  for (std::int64_t page = 0; page < pages; ++page) {
    frame.top = page * kPageLength;
    frames_.push_back(frame);
  }
}

void PageRenderer::build_stamps() {
  const double mm_per_pixel = kMmPerInch / settings_.dpi;
  stamp_reach_ = static_cast<int>(std::ceil(ink_reach_mm() / mm_per_pixel)) + 1;
  const int size = 2 * stamp_reach_ + 1;
  stamps_.assign(std::size_t{kXPhases} * kYPhases, Stamp{});
  for (int phase_x = 0; phase_x < kXPhases; ++phase_x) {
    for (int phase_y = 0; phase_y < kYPhases; ++phase_y) {
      // The dot's centre, in pixels from the stamp's top left corner.
      const double centre_x = stamp_reach_ + phase_x / double(kXPhases);
      const double centre_y = stamp_reach_ + phase_y / double(kYPhases);
      Stamp& stamp = stamps_[phase_x * kYPhases + phase_y];
      stamp.size = size;
      stamp.keep.assign(static_cast<std::size_t>(size) * size, 1.0f);
      for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
          double ink = 0;
          for (int sy = 0; sy < kSamples; ++sy) {
            for (int sx = 0; sx < kSamples; ++sx) {
              const double dx = column + (sx + 0.5) / kSamples - centre_x;
              const double dy = row + (sy + 0.5) / kSamples - centre_y;
              ink += ink_at(std::hypot(dx, dy) * mm_per_pixel);
            }
          }
          ink /= kSamples * kSamples;
          if (ink >= kFaintestInk) stamp.keep[row * size + column] = static_cast<float>(1 - ink);
        }
      }
    }
  }
}

std::vector<std::uint8_t> PageRenderer::render(std::size_t frame) const {
  const Frame& f = frames_.at(frame);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(f.width) * f.height);
  render_rows(frame, 0, f.height, pixels.data());
  return pixels;
}

void PageRenderer::render_rows(std::size_t frame, int first_row, int row_count,
                               std::uint8_t* out) const {
  const Frame& f = frames_.at(frame);
  if (settings_.grid) {
    render_grid(f, first_row, row_count, out);
  } else {
    render_ink(f, first_row, row_count, out);
  }
}

void PageRenderer::render_grid(const Frame& frame, int first_row, int row_count,
                               std::uint8_t* out) const {
  std::fill(out, out + static_cast<std::size_t>(frame.width) * row_count, std::uint8_t{255});
  const std::int64_t from_y = frame.top + std::int64_t{first_row} * grid_y_step_;
  const std::int64_t to_y = from_y + std::int64_t{row_count} * grid_y_step_;
  auto dot =
      std::partition_point(dots_.begin(), dots_.end(), [&](const Dot& d) { return d.y < from_y; });
  for (; dot != dots_.end() && dot->y < to_y; ++dot) {
    const std::int64_t row = (dot->y - frame.top) / grid_y_step_ - first_row;
    const std::int64_t column = dot->x / grid_x_step_;
    if (column < frame.width) out[row * frame.width + column] = 0;
  }
}

void PageRenderer::render_ink(const Frame& frame, int first_row, int row_count,
                              std::uint8_t* out) const {
  const int k = settings_.dpi / 72;
  const std::size_t width = static_cast<std::size_t>(frame.width);
  // A dot's centre in thirds of a pixel row, and its pixel row (rounded
  // down: a dot just above a page's top edge still inks the page's first rows).
  auto scaled_row = [&](const Dot& d) { return (std::int64_t{d.y} - frame.top) * k; };
  auto floor_third = [](std::int64_t v) { return v >= 0 ? v / 3 : -((-v + 2) / 3); };
  const std::int64_t end_row = first_row + row_count;
  auto dot = std::partition_point(dots_.begin(), dots_.end(), [&](const Dot& d) {
    return floor_third(scaled_row(d)) + stamp_reach_ < first_row;
  });
  if (dot == dots_.end() || floor_third(scaled_row(*dot)) - stamp_reach_ >= end_row) {
    std::fill(out, out + width * row_count, std::uint8_t{255});  // blank paper
    return;
  }
  std::vector<float> keep(width * row_count, 1.0f);
  for (; dot != dots_.end(); ++dot) {
    const std::int64_t scaled_y = scaled_row(*dot);
    const std::int64_t row = floor_third(scaled_y);
    const int phase_y = static_cast<int>(scaled_y - row * 3);
    if (row - stamp_reach_ >= end_row) break;
    const std::int64_t scaled_x = std::int64_t{dot->x} * k;
    const std::int64_t column = scaled_x / kXPhases;
    const int phase_x = static_cast<int>(scaled_x % kXPhases);
    const Stamp& stamp = stamps_[phase_x * kYPhases + phase_y];
    const std::int64_t top = row - stamp_reach_;
    const std::int64_t left = column - stamp_reach_;
    const int row_from = static_cast<int>(std::max<std::int64_t>(0, first_row - top));
    const int row_to = static_cast<int>(std::min<std::int64_t>(stamp.size, end_row - top));
    const int column_from = static_cast<int>(std::max<std::int64_t>(0, -left));
    const int column_to =
        static_cast<int>(std::min<std::int64_t>(stamp.size, std::int64_t(width) - left));
    for (int sy = row_from; sy < row_to; ++sy) {
      float* line = keep.data() + (top + sy - first_row) * width + left;
      const float* source = stamp.keep.data() + std::ptrdiff_t{sy} * stamp.size;
      for (int sx = column_from; sx < column_to; ++sx) line[sx] *= source[sx];
    }
  }
  for (std::size_t i = 0; i < keep.size(); ++i) {
    // The value is clamped to 0..255, where adding one half and truncating
    // rounds to nearest; the check is about negative values.
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    out[i] = static_cast<std::uint8_t>(std::clamp(keep[i], 0.0f, 1.0f) * 255.0f + 0.5f);
  }
}

}  // namespace kestravo::preview
