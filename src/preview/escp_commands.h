// The ESC/P command tables of the interpreter, as data: the 9-pin bit-image
// densities, the letters of the images whose density can be changed, and how
// many parameter bytes follow the commands that are skipped.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kestravo::preview {

// The 9-pin bit-image densities of ESC * m, m = 0 to 7, as column pitches in
// x steps: 60, 120, 120 (double speed), 240, 80, 72, 90 and 144 dpi.
inline constexpr std::array<int, 8> kDensityPitch = {12, 6, 6, 3, 9, 10, 8, 5};
// In double-speed 120 dpi and in 240 dpi a pin cannot fire in two
// neighbouring columns; such dots are drawn but reported.
inline constexpr bool no_neighbour_dots(int mode) {
  return mode == 2 || mode == 3;
}

// The densities ESC K, L, Y and Z stand for after a reset (ESC ? changes them).
inline constexpr std::array<int, 4> kDefaultAliases = {0, 1, 2, 3};
inline constexpr std::string_view kAliasLetters = "KLYZ";

// "ESC A (27 65)", or "ESC 14" for a letter that does not print.
std::string describe_escape(unsigned char letter);

// How many parameter bytes follow ESC letter for the commands that are
// skipped, where that is a fixed number; -1 for a letter that is not an ESC/P
// command at all.
int fixed_parameter_bytes(unsigned char letter);
// The skipped commands whose length the bytes after the letter give: vertical
// tabs (B, b), extended commands ((), user-defined characters (&) and raster
// graphics (.).
inline constexpr std::string_view kVariableLetters = "Bb(&.";

}  // namespace kestravo::preview
