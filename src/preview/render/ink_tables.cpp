#include "preview/render/ink_tables.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>

#include "preview/render/escp_interpreter.h"
#include "preview/render/pixel_loops.h"

namespace kestravo::preview {
namespace {

using pixels::kLutSize;
using pixels::kLutSteps;

constexpr double kMmPerInch = 25.4;
// A pin strike's ink: optical density kPeakDensity at the centre, falling off
// as a Gaussian of kInkSigmaMm: 90% ink 0.32 mm across, half 0.45 mm across.
// Where the ink would be fainter than 1/1024 it is left out (kInkReachMm
// from the centre), so that blank paper stays exactly white.
constexpr double kPeakDensity = 8.0;
constexpr double kInkSigmaMm = 0.1017;
const double kInkReachMm = kInkSigmaMm * std::sqrt(2 * std::log(1024 * kPeakDensity));

InkTables make_ink_tables(int dpi) {
  InkTables t;
  const int gx = std::gcd(dpi, kXStepsPerInch);
  t.x_num = dpi / gx;
  t.x_den = kXStepsPerInch / gx;
  t.phase_step = std::gcd(8, t.x_den);
  // A row is 216 / dpi y steps: 432 / gy units of 2 dpi / gy a y step,
  // gy dividing 72 (at 72k dpi, 2k units a step and 6 a row).
  const int gy = std::gcd(dpi, 72);
  t.y_units = 2 * dpi / gy;
  t.half_row = kYStepsPerInch / gy;
  const double mm_per_pixel = kMmPerInch / static_cast<double>(dpi);
  const double two_sigma2 = 2 * kInkSigmaMm * kInkSigmaMm;
  t.reach_px = static_cast<int>(std::ceil(kInkReachMm / mm_per_pixel));
  t.reach_units = static_cast<std::int64_t>(kInkReachMm / kMmPerInch * kYStepsPerInch * t.y_units);
  const double mm_per_unit = kMmPerInch / kYStepsPerInch / t.y_units;
  t.vertical.resize(static_cast<std::size_t>(2 * t.reach_units + 1));
  for (std::int64_t d = -t.reach_units; d <= t.reach_units; ++d) {
    const double mm = static_cast<double>(d) * mm_per_unit;
    t.vertical[static_cast<std::size_t>(d + t.reach_units)] =
        static_cast<float>(kPeakDensity * std::exp(-mm * mm / two_sigma2));
  }
  // Horizontal: the ink of the 8 positions of a byte of a dot row, on the
  // pixels around where the byte starts, for each phase of that start
  // (x_num / x_den pixels an x step: a byte's positions are phase / x_den,
  // then x_num / x_den apart, past its base pixel).
  const int phases = t.x_den / t.phase_step;
  // The pixels kept left of the paper a multiple of 8, so that a dot row's
  // ink, which is worked out 8 pixels at a time, begins and ends on whole
  // bytes of a black and white row (the pixels more are blank).
  t.pad = (t.reach_px + 1 + 7) / 8 * 8;
  t.span = t.pad + (t.reach_px + 1) + (7 * t.x_num + t.x_den - 1) / t.x_den + 1;
  // Each entry between kInkLead zeros on either side.
  const int span = t.span + 2 * pixels::kInkLead;
  t.table.assign(static_cast<std::size_t>(phases) * 256 * span, 0.0f);
  for (int p = 0; p < phases; ++p) {
    const int phase = p * t.phase_step;
    float* single = &t.table[static_cast<std::size_t>(p) * 256 * span];
    for (int bit = 0; bit < 8; ++bit) {
      float* row = single + static_cast<std::size_t>(1u << bit) * span + pixels::kInkLead;
      // pixels from the byte's base pixel
      const double centre = (phase + bit * t.x_num) / static_cast<double>(t.x_den);
      for (int o = 0; o < t.span; ++o) {
        const double distance = (o - t.pad + 0.5 - centre) * mm_per_pixel;
        const double value = std::exp(-distance * distance / two_sigma2);
        row[o] = value * kPeakDensity >= 1.0 / 1024 ? static_cast<float>(value) : 0.0f;
      }
    }
    for (int byte = 1; byte < 256; ++byte) {
      if (std::has_single_bit(static_cast<unsigned>(byte))) continue;
      const int low = byte & -byte;
      float* row = single + static_cast<std::size_t>(byte) * span;
      const float* a = single + static_cast<std::size_t>(low) * span;
      const float* b = single + static_cast<std::size_t>(byte - low) * span;
      for (int o = 0; o < span; ++o) row[o] = a[o] + b[o];
    }
  }
  t.lut.resize(kLutSize);
  for (int i = 0; i < kLutSize; ++i) {
    t.lut[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(std::lround(255.0 * std::exp(-double(i) / kLutSteps)));
  }
  t.lut[kLutSize - 1] = 0;
  while (t.lut[static_cast<std::size_t>(t.mono_step)] > 127) ++t.mono_step;
  return t;
}

}  // namespace

const InkTables& ink_tables(int dpi) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<InkTables>> made;
  std::lock_guard lock(mutex);
  auto& tables = made[dpi];
  if (!tables) tables = std::make_unique<InkTables>(make_ink_tables(dpi));
  return *tables;
}

}  // namespace kestravo::preview
