// The renderer's frames at a resolution it does not draw at (a printer's
// 300 or 600 dpi; the ink is drawn at multiples of 72): drawn at a finer
// one and each pixel of the wanted resolution made the mean of the finer
// pixels it covers, weighted by how much of each it covers. Paper stays
// paper and a solid area keeps its value; the frames keep their place and
// their size in inches.
#pragma once

#include <cstdint>
#include <vector>

#include "preview/render/page_render.h"

namespace kestravo::preview {

// The resolution to draw at for `dpi`: the least multiple of 72 that is
// not coarser.
int drawing_dpi(int dpi);

class ResampledFrames : public FrameWriter {
 public:
  // The frames come at their own resolution and go to `out` at `dpi`, as
  // wide as `width_in` to the pixel rounded up.
  ResampledFrames(FrameWriter& out, int dpi, double width_in);

  bool begin(std::size_t index, const Frame& frame) override;
  bool row(const std::uint8_t* pixels) override;
  bool end() override;

 private:
  // Which source pixels an output pixel covers: from `first`, `count` of
  // them with these shares (which add up to 1).
  struct Taps {
    int first = 0;
    int count = 0;
    float share[4] = {};
  };
  static std::vector<Taps> taps(int out, int source, double scale);
  bool emit();

  FrameWriter& out_;
  int dpi_;
  double width_in_;
  Frame frame_;  // as it goes out
  int source_width_ = 0;
  int channels_ = 1;
  double scale_ = 1;  // source pixels an output pixel
  std::vector<Taps> columns_;
  int source_row_ = 0;
  int out_row_ = 0;
  std::vector<float> across_;   // a source row at the output's columns
  std::vector<float> rows_[2];  // the output rows being summed, by parity
  std::vector<std::uint8_t> pixels_;
};

}  // namespace kestravo::preview
