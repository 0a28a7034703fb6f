// Draws the strikes of a printout as pictures of the paper, band by band as
// the strikes come, so that memory stays the same whatever the printout's
// length: only the dots of the rows that the paper can still come back to
// are kept (bits at the 1/720 by 1/216 inch grid), and every picture row is
// handed to a writer as soon as no later strike can reach it.
//
// The paper is 8.5 inches wide unless set (paper_width_in) and the picture's
// left edge is where the print head starts a line. Two ways to cut it:
// - strip: one picture of the continuous paper, from 1/4 inch above the first
//   dot to 1/4 inch below the last;
// - letter: the forms the printout sets (11 inches unless ESC C says
//   otherwise), one picture a page, the first beginning where the paper stood
//   when the stream began. A dot that straddles a cut is split across the two
//   pages, each keeping its part, so no dot is lost. Pages after the last one
//   a dot is struck on are not made (a trailing FF adds no blank page, and
//   the edge of a dot's ink past the last cut none either), and at most
//   `max_pages` are.
//
// Two ways to draw:
// - ink (the default): at `dpi`, every pin strike a round dot of ink whose
//   optical density falls off as a Gaussian from its centre: solid over about
//   0.3 mm, half strength 0.45 mm across, nothing left past 0.43 mm from the
//   centre. Densities of dots that overlap add up (as inks do), so solid
//   areas come out solid and holes wider than a dot keep their shape;
// - grid: one pixel per dot position, inked where a pin struck. The
//   horizontal resolution is `grid_x_dpi`, or when that is 0 the coarsest
//   one that holds every dot (so a stream of one density gets that density);
//   the vertical one is 72 dpi, the pin pitch, unless some dot lies between
//   pin rows (ESC J, ESC 3), then 216.
//
// Colour: grey pictures unless a dot was struck in a colour (ESC r), then
// RGB. Each of the ribbon's four bands takes away what its ink absorbs:
// black all, magenta green, cyan red, yellow blue; so the seven colours come
// out as black #000000, magenta #FF00FF, cyan #00FFFF, violet #0000FF,
// yellow #FFFF00, orange #FF0000 and green #00FF00, and colours struck over
// each other mix as the bands' inks do.
//
// Errors: returned as values, never thrown. A strip longer than a picture
// can be (a million rows) gives no frame and a problem instead; a dot that
// does not fall on a forced grid is drawn at the grid position to its left
// and counted in a warning. A writer that fails stops the drawing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "preview/render/escp_interpreter.h"

namespace kestravo::preview {

enum class Paper { kStrip, kLetter };

struct RenderSettings {
  int dpi = 360;  // ink drawing; 60 to 1440
  bool grid = false;
  int grid_x_dpi = 0;  // grid drawing; a divisor of 720, or 0 for the coarsest that fits
  Paper paper = Paper::kStrip;
  int max_pages = 100;          // letter pages
  double paper_width_in = 8.5;  // the picture's width, from where a line starts
  // Black and white rows instead: ink where the grey picture (a colour one's
  // luma) would be at least half dark, drawn straight from the ink.
  bool mono = false;
};

// One picture: the strip, or one page.
struct Frame {
  int width = 0;  // pixels
  int height = 0;
  int x_dpi = 0;
  int y_dpi = 0;
  bool colour = false;  // RGB rather than grey
  // The y position (1/216 inch) of the picture's top edge; in grid drawing
  // the position of the dots in row 0.
  std::int64_t top = 0;
};

// The frames of a layout: the strip's one, or the pages, kept as runs of
// pages a form long (one run a form), so that the pages of a long printout
// take no memory of their own. Read like a vector of frames.
class FrameList {
 public:
  // `count` frames like `first`, each `step` y steps below the one before,
  // the last `last_height` rows high.
  void add_run(const Frame& first, std::int64_t step, int last_height, std::size_t count);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Frame operator[](std::size_t index) const;
  Frame at(std::size_t index) const;  // throws std::out_of_range past the end

  class Iterator {
   public:
    Iterator(const FrameList* list, std::size_t index) : list_(list), index_(index) {}
    Frame operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return index_ != other.index_; }

   private:
    const FrameList* list_;
    std::size_t index_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size_}; }

 private:
  struct Run {
    Frame first;
    std::int64_t step = 0;
    int last_height = 0;
    std::size_t start = 0;  // the index of its first frame
    std::size_t count = 0;
  };
  std::vector<Run> runs_;
  std::size_t size_ = 0;
};

// The pictures a printout makes, worked out from its summary.
struct Layout {
  FrameList frames;
  std::vector<std::string> warnings;
  std::string problem;            // why there are no frames
  std::int64_t pages_in_all = 0;  // letter: the pages with ink, up to the last
  bool pages_cut = false;         // letter: more than max_pages of them
  int grid_x_step = 1;            // x steps a grid pixel
  int grid_y_step = 1;            // y steps a grid pixel
};

// `off_grid_dots`: the dots that miss a forced grid's columns (see
// OffGridCounter), for the warning.
Layout lay_out(const Printout& printout, const RenderSettings& settings,
               std::int64_t off_grid_dots = 0);

// Counts the dots whose x is not a multiple of `step`.
class OffGridCounter : public DotSink {
 public:
  explicit OffGridCounter(int step) : step_(step) {}
  void strike(const HeadPass& pass) override;
  std::int64_t count() const { return count_; }

 private:
  int step_;
  std::int64_t count_ = 0;
};

// Where the rows go: begin, every row from the top, end; for each frame in
// turn. A false return stops the drawing.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual bool begin(std::size_t index, const Frame& frame) = 0;
  // frame.width bytes, 0 black to 255 white paper; or 3 bytes a pixel, R G B;
  // or, drawn in black and white (RenderSettings::mono), (frame.width + 7) / 8
  // bytes, the first pixel in the top bit, 1 paper and 0 ink, the bits past
  // the width 1.
  virtual bool row(const std::uint8_t* pixels) = 0;
  // Where the next row may be drawn, to be handed to row() as it is; null
  // when the writer has no such place (the default). Valid until row() or
  // end() is called.
  virtual std::uint8_t* row_space() { return nullptr; }
  // `count` rows of blank paper, `pixels` one of them.
  virtual bool blank_rows(int count, const std::uint8_t* pixels) {
    for (int i = 0; i < count; ++i) {
      if (!row(pixels)) return false;
    }
    return true;
  }
  virtual bool end() = 0;
};

class BandRenderer : public DotSink {
 public:
  BandRenderer(const Layout& layout, const RenderSettings& settings, FrameWriter& writer);
  ~BandRenderer() override;
  BandRenderer(const BandRenderer&) = delete;
  BandRenderer& operator=(const BandRenderer&) = delete;

  void strike(const HeadPass& pass) override;
  // Draws the rows that are left; false when the writer stopped.
  bool finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A printout whose dots are all listed (interpret_stream), drawn a frame at a
// time into memory: for tests and small streams.
class PageRenderer {
 public:
  PageRenderer(const Printout& printout, const RenderSettings& settings);

  const FrameList& frames() const { return layout_.frames; }
  const std::vector<std::string>& warnings() const { return layout_.warnings; }
  const std::string& problem() const { return layout_.problem; }
  const Layout& layout() const { return layout_; }

  // The whole frame, row after row: width bytes a row, 3 * width in colour,
  // or (width + 7) / 8 in black and white.
  std::vector<std::uint8_t> render(std::size_t frame) const;

 private:
  const Printout& printout_;
  RenderSettings settings_;
  Layout layout_;
};

}  // namespace kestravo::preview
