// Draws the dots of a printout as grey-scale pictures of the paper.
//
// The paper is 8.5 inches wide and the picture's left edge is where the print
// head starts a line. Two ways to cut it:
// - strip: one picture of the continuous paper, from 1/4 inch above the first
//   dot to 1/4 inch below the last;
// - letter: pages of 11 inches, the first beginning where the paper stood
//   when the stream began. A dot that straddles a cut is split across the two
//   pages, each keeping its part, so no dot is lost. Pages after the last one
//   with ink are not made (a trailing FF adds no blank page).
//
// Two ways to draw:
// - ink (the default): at `dpi`, every pin strike a round dot, solid over
//   about 0.35 mm with an edge where the ink spreads (half strength at
//   0.45 mm), anti-aliased; where dots overlap their inks combine as
//   1 - (1 - a1)(1 - a2)..., so solid areas come out solid and holes wider
//   than a dot keep their shape;
// - grid: one pixel per dot position, black where a pin struck. The
//   horizontal resolution is `grid_x_dpi`, or when that is 0 the coarsest
//   one that holds every dot (so a stream of one density gets that density);
//   the vertical one is 72 dpi, the pin pitch, unless some dot lies between
//   pin rows (ESC J, ESC 3), then 216.
//
// Errors: returned as values, never thrown. A strip longer than a picture
// can be (a million rows) gives no frame and a problem() instead; a dot that
// does not fall on a forced grid is drawn at the grid position to its left
// and counted in a warning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "preview/escp_interpreter.h"

namespace kestravo::preview {

enum class Paper { strip, letter };

struct RenderSettings {
  int dpi = 360;  // ink drawing; a multiple of 72
  bool grid = false;
  int grid_x_dpi = 0;  // grid drawing; a divisor of 720, or 0 for the coarsest that fits
  Paper paper = Paper::strip;
};

// One picture: the strip, or one page.
struct Frame {
  int width = 0;  // pixels
  int height = 0;
  int x_dpi = 0;
  int y_dpi = 0;
  // The y position (1/216 inch) of the picture's top edge; in grid drawing
  // the position of the dots in row 0.
  std::int64_t top = 0;
};

class PageRenderer {
 public:
  PageRenderer(const Printout& printout, const RenderSettings& settings);

  const std::vector<Frame>& frames() const { return frames_; }
  const std::vector<std::string>& warnings() const { return warnings_; }
  // Why there are no frames: a strip too long for one picture. Empty when
  // the frames are there.
  const std::string& problem() const { return problem_; }

  // Draws rows first_row .. first_row + row_count - 1 of frame `frame` into
  // `out`, row after row, width bytes each: 0 black to 255 white paper.
  void render_rows(std::size_t frame, int first_row, int row_count, std::uint8_t* out) const;
  // The whole frame.
  std::vector<std::uint8_t> render(std::size_t frame) const;

 private:
  struct Stamp {
    int size = 0;             // pixels a side, centred on the dot's pixel
    std::vector<float> keep;  // 1 - ink, row after row
  };
  void add_strip(std::int64_t rows, Frame frame);
  void lay_out_grid(const Printout& printout);
  void lay_out_ink();
  void render_grid(const Frame& frame, int first_row, int row_count, std::uint8_t* out) const;
  void render_ink(const Frame& frame, int first_row, int row_count, std::uint8_t* out) const;
  void build_stamps();

  RenderSettings settings_;
  std::vector<Dot> dots_;  // sorted by y
  std::vector<Frame> frames_;
  std::vector<std::string> warnings_;
  std::string problem_;
  int grid_x_step_ = 1;        // x steps a grid pixel
  int grid_y_step_ = 1;        // y steps a grid pixel
  int stamp_reach_ = 0;        // pixels from a dot's pixel to the edge of its stamp
  std::vector<Stamp> stamps_;  // by x phase (10) and y phase (3)
};

}  // namespace kestravo::preview
