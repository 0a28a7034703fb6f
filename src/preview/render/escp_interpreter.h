// Reads a byte stream meant for a 9-pin ESC/P printer and works out where the
// pins strike the paper. The strikes go to a sink one pass of the head at a
// time, in the order the head makes them, so that a stream of any length is
// read in constant memory; drawing them is the renderer's job (page_render.h).
//
// Positions: x counts 1/720 inch from where the print head starts a line (the
// finest step that holds every 9-pin column pitch: 60 dpi is 12 steps, 120 is
// 6, 240 is 3, 80 is 9, 72 is 10, 90 is 8, 144 is 5); y counts 1/216 inch
// down the paper from the position the paper had when the stream began (the
// pin pitch, 1/72 inch, is 3 steps).
//
// The printer modelled: an 8-inch line (80 columns of 10 cpi), a four-band
// ribbon for colour, forms of 11 inches unless ESC C says otherwise, and a
// reverse feed (ESC j) of at most one inch behind the furthest the paper has
// been.
//
// What is drawn: ESC K, L, Y, Z, * and ^ bit images, text (a dot-matrix face,
// 10 characters per inch, wrapped at the right margin like the printer does),
// CR, LF, FF, VT, BS, HT, ESC @, A, 3, 2, 0, 1, J, j, D, l, Q, $, \, ?, P, r
// (colour) and C (form length). DC1 and ESC U (unidirectional printing) leave
// no mark and are taken without a word. Every other command is skipped with
// its parameters (a table of their lengths) and a warning.
//
// Lines: the printer assembles a line and prints it when the line ends (CR,
// LF, VT, FF), the paper moves (ESC J, ESC j), the text reaches the right
// margin, its buffer is full or the stream ends; CAN drops the part of the
// line not yet printed. NUL outside a command is ignored.
//
// Warnings: one line per kind of problem, "byte N: " and what happened the
// first time, with the count when it happened more often; the end of the
// stream inside a command and the summaries (clipped columns, neighbouring
// dots, boxed characters) are always among them.
//
// Errors: returned as values, never thrown. A stream that ends inside a
// command is drawn as far as it goes, with a warning; a read error ends the
// stream there and is reported in `read_error`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "preview/render/stream_input.h"

namespace kestravo::preview {

inline constexpr int kXStepsPerInch = 720;
inline constexpr int kYStepsPerInch = 216;
// The print line: the head strikes from 0 to 8 inches, both ends included
// (a tab stop at the right margin is a place to print).
inline constexpr int kHeadTravel = 8 * kXStepsPerInch;
// The default form: 11 inches.
inline constexpr int kPageLength = 11 * kYStepsPerInch;
// How far behind the furthest paper position ESC j can take the paper.
inline constexpr int kReverseFeedLimit = kYStepsPerInch;
// The pin pitch, and how far below the head's position its lowest pin strikes.
inline constexpr int kPinPitch = kYStepsPerInch / 72;
inline constexpr int kLowestPin = 8 * kPinPitch;

// The ribbon's four bands, and the seven colours of ESC r: black, magenta,
// cyan, violet (magenta over cyan), yellow, orange (magenta over yellow) and
// green (cyan over yellow), as the printer makes the mixed ones by striking
// through two bands.
enum RibbonBand : std::uint8_t { kBlackBand = 1, kMagentaBand = 2, kCyanBand = 4, kYellowBand = 8 };
inline constexpr int kColours = 7;
inline constexpr std::uint8_t ribbon_bands(int colour) {
  constexpr std::uint8_t kBands[kColours] = {kBlackBand,
                                             kMagentaBand,
                                             kCyanBand,
                                             kMagentaBand | kCyanBand,
                                             kYellowBand,
                                             kMagentaBand | kYellowBand,
                                             kCyanBand | kYellowBand};
  return kBands[colour];
}

// The centre of one pin strike, and the colour of ESC r it was struck in.
struct Dot {
  std::int32_t x;
  std::int32_t y;
  int colour = 0;
  friend bool operator==(const Dot&, const Dot&) = default;
};

// One pass of the head: `columns` columns `pitch` x steps apart from x0, each
// a pattern of the nine pins (bit 8 the top pin, at y; bit 0 the ninth, at
// y + kLowestPin). Every column lies within the print line.
struct HeadPass {
  std::int32_t x0 = 0;
  std::int32_t y = 0;
  int pitch = 1;
  int colour = 0;
  const std::uint16_t* pins = nullptr;
  int columns = 0;
};

class DotSink {
 public:
  virtual ~DotSink() = default;
  virtual void strike(const HeadPass& pass) = 0;
};

// A form: from `top`, pages of `length` (1/216 inch) one after another until
// the next form begins. ESC C makes the paper's position the top of a new form.
struct Form {
  std::int64_t top = 0;
  std::int32_t length = kPageLength;
};

struct Printout {
  std::vector<Dot> dots;  // only from interpret_stream: in the order the pins struck
  bool any_dots = false;
  std::int32_t first_y = 0;  // the highest and lowest dot, when there are any
  std::int32_t last_y = 0;
  // The greatest common divisor of the column pitches (x steps) that printed
  // and of the dots' x positions; 0 when nothing printed: the coarsest grid
  // that holds every dot.
  int column_pitch_gcd = 0;
  // Which remainders of y / 3 the dots have (bit r for remainder r).
  unsigned y_residues = 0;
  bool colour_used = false;  // a dot struck in a colour other than black
  std::vector<Form> forms;   // the first at 0; at most `InterpretOptions::max_forms`
  // Image columns that lay past the right margin and were not printed, and
  // the dots they held.
  std::int64_t clipped_columns = 0;
  std::int64_t clipped_dots = 0;
  std::vector<std::string> warnings;  // each begins "byte N: "
  std::string read_error;             // the stream could not be read to its end
  bool failed = false;                // strict mode met a warning
  std::string error;                  // the first warning, when failed
};

struct InterpretOptions {
  bool strict = false;  // any warning fails the result
  // Forms recorded beyond this many are only counted (each begins a page).
  std::size_t max_forms = 100001;
  // The form length the printer starts with (1/216 inch): the paper it is
  // set up for. ESC C changes it.
  std::int32_t form_length = kPageLength;
  // Offsets, in increasing order, before which the printer is switched off
  // and on: the command it was reading and the unprinted line are lost, the
  // power-on state returns with the head at the left margin, and the paper
  // stays where it was.
  std::vector<std::uint64_t> power_cycles = {};
};

// Reads the stream to its end, handing every pass to `sink` (which may be
// null), and sums it up.
Printout interpret(StreamInput& input, DotSink* sink, const InterpretOptions& options = {});

// The same for a stream in memory, with every dot listed in `dots`.
Printout interpret_stream(std::string_view stream, const InterpretOptions& options = {});

}  // namespace kestravo::preview
