/*
 * Shrinks frames to a coarser resolution by averaging areas, one source row at a time. begin()
 * works out once which source pixels each output column covers. row() then averages across, adds
 * the result to the output rows it overlaps, and sends on those that are complete. begin() must
 * come before a frame's rows, as it sets the scale and clears the sums.
 */
#include "preview/render/resampled_frames.h"

#include <algorithm>
#include <cmath>

namespace kestravo::preview {

// Rounds up to a multiple of 72: for 300, 371 / 72 gives 5, so 360; 360 stays 360.
int drawing_dpi(int dpi) {
  return (dpi + 71) / 72 * 72;
}

ResampledFrames::ResampledFrames(FrameWriter& out, int dpi, double width_in)
    : out_(out), dpi_(dpi), width_in_(width_in) {}

std::vector<ResampledFrames::Taps> ResampledFrames::taps(int out, int source, double scale) {
  std::vector<Taps> all(static_cast<std::size_t>(out));
  for (int j = 0; j < out; ++j) {
    const double from = j * scale, to = (j + 1) * scale;
    Taps& t = all[static_cast<std::size_t>(j)];
    t.first = static_cast<int>(std::floor(from));
    for (int i = t.first; i < to && t.count < 4; ++i) {
      const double covered = std::min<double>(i + 1, to) - std::max<double>(i, from);
      // Past the source's last pixel is paper: its share goes to that pixel.
      const int at = std::min(i, source - 1) - t.first;
      if (covered > 0 && at >= 0) {
        t.share[at] += static_cast<float>(covered / scale);
        t.count = std::max(t.count, at + 1);
      }
    }
  }
  return all;
}

bool ResampledFrames::begin(std::size_t index, const Frame& frame) {
  // One scale serves both directions, so a frame needs the same resolution across and down.
  scale_ = static_cast<double>(frame.x_dpi) / dpi_;
  source_width_ = frame.width;
  channels_ = frame.colour ? 3 : 1;
  frame_ = frame;
  frame_.x_dpi = frame_.y_dpi = dpi_;
  frame_.width = static_cast<int>(std::ceil(width_in_ * dpi_ - 1e-6));
  frame_.height = std::max(1, static_cast<int>(frame.height / scale_));
  columns_ = taps(frame_.width, source_width_, scale_);
  const std::size_t values = static_cast<std::size_t>(frame_.width) * channels_;
  across_.assign(values, 0);
  rows_[0].assign(values, 0);
  rows_[1].assign(values, 0);
  pixels_.assign(values, 255);
  source_row_ = out_row_ = 0;
  return out_.begin(index, frame_);
}

bool ResampledFrames::emit() {
  std::vector<float>& sum = rows_[out_row_ % 2];
  for (std::size_t i = 0; i < sum.size(); ++i) {
    pixels_[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[i]), 0L, 255L));
  }
  // This buffer serves the output row after next, which must start from zero.
  std::fill(sum.begin(), sum.end(), 0.0f);
  ++out_row_;
  return out_.row(pixels_.data());
}

bool ResampledFrames::row(const std::uint8_t* pixels) {
  const int i = source_row_++;
  if (out_row_ >= frame_.height) return true;  // below the last whole output row
  for (int x = 0; x < frame_.width; ++x) {
    const Taps& t = columns_[static_cast<std::size_t>(x)];
    for (int c = 0; c < channels_; ++c) {
      float v = 0;
      for (int k = 0; k < t.count; ++k) {
        v += t.share[k] *
             static_cast<float>(pixels[static_cast<std::size_t>(t.first + k) * channels_ + c]);
      }
      across_[static_cast<std::size_t>(x) * channels_ + c] = v;
    }
  }
  // The output rows this source row reaches: j from floor(i / scale) while
  // j * scale < i + 1, each by the part of the row it covers.
  for (int j = static_cast<int>(i / scale_); j < frame_.height && j * scale_ < i + 1; ++j) {
    // Rounding can start j at a row already sent, whose buffer now belongs to row j + 2.
    if (j < out_row_) continue;
    const double covered =
        std::min<double>(i + 1, (j + 1) * scale_) - std::max<double>(i, j * scale_);
    if (covered <= 0) continue;
    const auto share = static_cast<float>(covered / scale_);
    // At a scale of 1 or more a source row overlaps at most two output rows, which are neighbours
    // of opposite parity, so two buffers are enough.
    std::vector<float>& sum = rows_[j % 2];
    for (std::size_t v = 0; v < sum.size(); ++v) sum[v] += share * across_[v];
  }
  // An output row is whole once the source has passed its foot.
  while (out_row_ < frame_.height && (out_row_ + 1) * scale_ <= i + 1 + 1e-9) {
    // The 1e-9 lets a row go out on time when rounding puts its foot just past i + 1.
    if (!emit()) return false;
  }
  return true;
}

bool ResampledFrames::end() {
  return out_.end();
}

}  // namespace kestravo::preview
