// A picture of the printout drawn in the terminal: the way of drawing that
// the terminal has (the kitty graphics protocol, iTerm2's inline images,
// sixels, or else Unicode block symbols in the terminal's colours), the
// picture scaled to the terminal's width at its own aspect, and the bytes
// that draw it, made by libchafa (chafa_library.h).
//
// Errors: returned as text, never thrown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "preview/render/page_render.h"
#include "preview/terminal/terminal_probe.h"

namespace kestravo::preview {

enum class Protocol { kKitty, kIterm2, kSixel, kSymbols };
std::string_view protocol_name(Protocol protocol);

struct TerminalGeometry {
  int columns = 80;
  int rows = 24;
  // A character cell in pixels, as the terminal says (0: it does not say).
  int cell_width = 0;
  int cell_height = 0;
};
// The size of the terminal open on `fd`; 80x24 when it does not say.
TerminalGeometry terminal_geometry(int fd);

// The best way of drawing: the terminal's own answers first (kitty graphics,
// then sixels in its DA1 reply), iTerm2's images where the environment names
// a terminal that has them (the terminal database reads TERM, TERM_PROGRAM and
// the rest), and symbols otherwise; symbols for a terminal that did not
// answer. `environment` holds NAME=value entries. libchafa must be loaded.
Protocol choose_protocol(const TerminalAnswers& answers,
                         const std::vector<std::string>& environment);

// The picture as it is gathered: RGB, already reduced by whole factors
// towards the size it is shown at.
struct ShownPicture {
  int width = 0;
  int height = 0;
  // The physical height over the width, for the aspect.
  double aspect = 1.0;
  std::vector<std::uint8_t> rgb;
};

// Where the canvas of a picture of `width` x `height` pixels (at x_dpi,
// y_dpi) lands in the terminal: its width and height in cells.
struct Canvas {
  int columns = 0;
  int rows = 0;
  int cell_width = 0;  // the pixels a cell stands for
  int cell_height = 0;
};
Canvas canvas_for(double aspect, const TerminalGeometry& terminal);

// Gathers the strip's rows for showing, averaging blocks of whole factors so
// that memory stays near the size the canvas needs.
class ShowCollector : public FrameWriter {
 public:
  explicit ShowCollector(const TerminalGeometry& terminal) : terminal_(terminal) {}
  bool begin(std::size_t index, const Frame& frame) override;
  bool row(const std::uint8_t* pixels) override;
  bool end() override;
  // The picture; valid after end().
  ShownPicture& picture() { return picture_; }

 private:
  void flush_rows();
  TerminalGeometry terminal_;
  int factor_x_ = 1;
  int factor_y_ = 1;
  int source_width_ = 0;
  bool colour_ = false;
  int rows_in_sum_ = 0;
  std::vector<std::uint32_t> sums_;
  ShownPicture picture_;
};

// The bytes that draw the picture at the cursor, ending on the line below it.
// libchafa must be loaded.
std::string picture_for_terminal(const ShownPicture& picture, Protocol protocol,
                                 const TerminalGeometry& terminal,
                                 const std::vector<std::string>& environment);

}  // namespace kestravo::preview
