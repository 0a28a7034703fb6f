// kestravo-preview --show: the picture drawn in the terminal on standard
// output instead of written to a file. open() learns the terminal (its size,
// its answers to the queries of terminal_probe.h, its environment) and
// chooses how to draw; the strip is then rendered into collector() at the
// resolution dpi() gives, and draw() writes it out.
//
// Errors: returned as text (empty when none), never thrown.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "preview/render/page_render.h"
#include "preview/terminal/terminal_picture.h"

namespace kestravo::preview {

class TerminalShow {
 public:
  // How long the terminal has to answer its queries.
  static constexpr std::chrono::milliseconds kAnswerBound{1000};
  // The tallest picture drawn, in terminal rows.
  static constexpr int kMostRows = 1000;

  std::string open();
  // The coarsest ink resolution that still gives the canvas a pixel a
  // picture pixel: a multiple of 72 from 72 to 360.
  int dpi() const;
  // Whether the frame fits the terminal's limit.
  std::string check(const Frame& frame) const;
  FrameWriter& collector() { return collector_; }
  std::string draw();
  Protocol protocol() const { return protocol_; }

 private:
  TerminalGeometry geometry_;
  std::vector<std::string> environment_;
  Protocol protocol_ = Protocol::kSymbols;
  ShowCollector collector_{TerminalGeometry{}};
};

}  // namespace kestravo::preview
