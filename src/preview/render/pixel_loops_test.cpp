#include "preview/render/pixel_loops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "preview/render/ink_tables.h"

namespace kestravo::preview::pixels {
namespace {

// The table's byte for a density, read the plain way.
std::uint8_t table_byte(const std::vector<std::uint8_t>& lut, float density) {
  const float step = std::min(density * kLutSteps, float{kLutSize - 1});
  return lut[static_cast<std::size_t>(step)];
}

// Every table step, at it and just below the next one, past the table's end,
// and runs of paper long enough for the wide loops to store them whole.
std::vector<float> every_step() {
  std::vector<float> d;
  for (int s = 0; s < kLutSize; ++s) {
    d.push_back(static_cast<float>(s) / kLutSteps);
    d.push_back(std::nextafter(static_cast<float>(s + 1) / kLutSteps, 0.0f));
  }
  d.insert(d.end(), {16.0f, 40.0f, 1e30f});
  d.insert(d.end(), 70, 0.0f);
  d.insert(d.end(), 5, 1.0f / 512);  // ink too faint for a step: paper
  return d;
}

// The converted columns match the table at any start and end (the wide
// loops' steps and their tails), and nothing outside [first, end) is written.
TEST(PixelConversion, GreyAndRgbAreTheTableBytesAtEveryStepAndTouchOnlyTheirColumns) {
  const std::vector<std::uint8_t>& lut = ink_tables(360).lut;
  const std::vector<float> d = every_step();
  const int n = static_cast<int>(d.size());
  // Colour: each band a different turn of the densities, so that red, green
  // and blue differ.
  std::vector<float> k(d.size()), m(d.size()), c(d.size()), y(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    k[i] = i % 3 == 0 ? d[i] : 0.0f;
    m[i] = d[(i + 1) % d.size()];
    c[i] = d[(i + 7) % d.size()];
    y[i] = d[(i + 301) % d.size()];
  }
  constexpr std::uint8_t kUntouched = 0x5A;
  for (const auto& [first, end] : {std::pair{0, n}, {3, n - 1}, {5, 37}, {9, 10}, {17, 17}}) {
    std::vector<std::uint8_t> grey(d.size(), kUntouched);
    to_grey(d.data(), lut.data(), grey.data(), first, end);
    for (int i = 0; i < n; ++i) {
      const auto at = static_cast<std::size_t>(i);
      const std::uint8_t want = i >= first && i < end ? table_byte(lut, d[at]) : kUntouched;
      ASSERT_EQ(grey[at], want) << "column " << i << " of [" << first << ", " << end << ")";
    }
    std::vector<std::uint8_t> rgb(3 * d.size(), kUntouched);
    to_rgb(k.data(), m.data(), c.data(), y.data(), lut.data(), rgb.data(), first, end);
    for (int i = 0; i < n; ++i) {
      const auto at = static_cast<std::size_t>(i);
      const bool in = i >= first && i < end;
      const std::uint8_t want[3] = {in ? table_byte(lut, k[at] + c[at]) : kUntouched,
                                    in ? table_byte(lut, k[at] + m[at]) : kUntouched,
                                    in ? table_byte(lut, k[at] + y[at]) : kUntouched};
      for (std::size_t ch = 0; ch < 3; ++ch) {
        ASSERT_EQ(rgb[3 * at + ch], want[ch])
            << "column " << i << " channel " << ch << " of [" << first << ", " << end << ")";
      }
    }
  }
}

// Black and white straight from the colour densities is the RGB picture's
// black and white: the luma of the same pixels, against the same half.
TEST(PixelConversion, ColourDensitiesToMonoMatchTheirRgbPixelsLuma) {
  const std::vector<std::uint8_t>& lut = ink_tables(360).lut;
  const std::vector<float> d = every_step();
  std::vector<float> k(d.size()), m(d.size()), c(d.size()), y(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    k[i] = i % 5 == 0 ? d[i] / 4 : 0.0f;
    m[i] = d[(i * 7) % d.size()] / 3;
    c[i] = d[(i * 11 + 3) % d.size()] / 3;
    y[i] = d[(i * 13 + 5) % d.size()] / 2;
  }
  for (const int width : {static_cast<int>(d.size()), 8 * 40 + 5, 13, 8}) {
    std::vector<std::uint8_t> rgb(3 * d.size());
    to_rgb(k.data(), m.data(), c.data(), y.data(), lut.data(), rgb.data(), 0, width);
    const auto bytes = static_cast<std::size_t>((width + 7) / 8);
    std::vector<std::uint8_t> want(bytes), got(bytes, 0x5A);
    rgb_to_mono(rgb.data(), width, want.data());
    rgb_density_to_mono(k.data(), m.data(), c.data(), y.data(), lut.data(), got.data(), 0, width);
    ASSERT_EQ(got, want) << "width " << width;
  }
}

}  // namespace
}  // namespace kestravo::preview::pixels
