// A 9-pin ESC/P printer for tests, on the preview's own interpreter: what it
// prints from a byte stream, as the set of dot positions the pins strike.
// A dot struck twice in the same place is one dot, so a line printed again
// over itself is the same picture, as on paper.
//
// The printer prints a line when its CR or LF arrives, ignores NUL outside a
// command, drops the unprinted part of the line at CAN, and can be switched
// off and on before any byte: then it has the power-on state (line spacing
// 1/6 inch, the head at the left margin), it has lost the unprinted line and
// the command it was half-way through, and the paper stays where it was.
//
// Errors: none; a stream that ends inside a command prints as far as it goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "preview/render/escp_interpreter.h"

namespace kestravo::test_support {

class DotPicture {
 public:
  // A dot at x, y in the interpreter's steps (x 1/720 inch, y 1/216 inch).
  void strike(std::int32_t x, std::int32_t y);
  // Every dot of one pass of the head.
  void strike(const preview::HeadPass& pass);
  friend bool operator==(const DotPicture& a, const DotPicture& b);
  // How many distinct dots; and for a message, the first y (in steps) where
  // two pictures differ, or -1.
  std::size_t count() const;
  friend std::int64_t first_difference(const DotPicture& a, const DotPicture& b);

 private:
  // A grid of 1/120 inch by 1/72 inch cells, a row of words for each: the
  // flags' densities, text and line spacings lie on it. Any other dot is
  // kept in `off_grid_`.
  static constexpr int kCellX = 6;
  static constexpr int kCellY = 3;
  static constexpr std::size_t kRowWords = 8 * 720 / kCellX / 64 + 1;
  void strike_off_grid(std::int32_t x, std::int32_t y);
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> off_grid_;  // sorted x << 32 | y, no repeats
};

// What the printer prints from `stream`, switched off and on before each
// offset in `power_cycles` (in increasing order).
DotPicture print_on_model(std::string_view stream,
                          const std::vector<std::uint64_t>& power_cycles = {});

}  // namespace kestravo::test_support
