// Reads a byte stream meant for a 9-pin ESC/P printer and works out where the
// pins strike the paper. The result is a list of dots at whole-number
// positions; drawing them is the renderer's job (page_render.h).
//
// Positions: x counts 1/720 inch from where the print head starts a line (the
// finest step that holds every 9-pin column pitch: 60 dpi is 12 steps, 120 is
// 6, 240 is 3, 80 is 9, 72 is 10, 90 is 8, 144 is 5); y counts 1/216 inch
// down the paper from the position the paper had when the stream began (the
// pin pitch, 1/72 inch, is 3 steps).
//
// What is drawn: ESC K, L, Y, Z, * and ^ bit images, text (a dot-matrix face,
// 10 characters per inch, wrapped at the right margin like the printer does),
// CR, LF, FF, VT, BS, HT, ESC @, A, 3, 2, 0, 1, J, j, D, l, Q, $, \, ? and P.
// Every other command is skipped with its parameters (a table of their
// lengths) and a warning naming its byte offset.
//
// Errors: returned as values, never thrown. A stream that ends inside a
// command is drawn as far as it goes, with a warning; with `strict` set, the
// first skipped command makes the result fail instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestravo::preview {

inline constexpr int kXStepsPerInch = 720;
inline constexpr int kYStepsPerInch = 216;
// The head prints from 0 to just short of 8 inches.
inline constexpr int kHeadTravel = 8 * kXStepsPerInch;
// FF moves to the next multiple of this (11-inch forms).
inline constexpr int kPageLength = 11 * kYStepsPerInch;

// The centre of one pin strike.
struct Dot {
  std::int32_t x;
  std::int32_t y;
  friend bool operator==(const Dot&, const Dot&) = default;
};

struct Printout {
  std::vector<Dot> dots;  // in the order the pins struck
  // The greatest common divisor of the column pitches (x steps) that
  // printed; 0 when nothing printed. With the dots' own positions it gives
  // the coarsest grid that holds every dot.
  int column_pitch_gcd = 0;
  // Image columns that lay past the right end of the head's travel (or the
  // right margin) and were not printed, and the dots they held.
  std::int64_t clipped_columns = 0;
  std::int64_t clipped_dots = 0;
  std::vector<std::string> warnings;  // each begins "byte N: "
  bool failed = false;                // strict mode met a skipped command
  std::string error;                  // why, when failed
};

struct InterpretOptions {
  bool strict = false;
};

Printout interpret_stream(std::string_view stream, const InterpretOptions& options = {});

}  // namespace kestravo::preview
