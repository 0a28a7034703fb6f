// The ESC/P commands as data: how many bytes follow each ESC letter and how
// their length is given, the 9-pin bit-image densities, and the letters of
// the images whose density can be changed. The preview's interpreter draws
// from these tables and the resume tracker's command reader
// (command_reader.h) follows a stream with them, so both read every command
// to the same length.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestravo::escp {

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

// The most tab stops ESC D sets; ESC B and ESC b set up to 16 vertical ones.
inline constexpr int kMaxTabStops = 32;
inline constexpr int kMaxVerticalTabs = 16;

// How the length of the command ESC letter is given.
enum class Form : std::uint8_t {
  kUnknown,         // not an ESC/P command: the two bytes alone
  kFixed,           // `parameter_bytes` bytes follow
  kImage,           // ESC K, L, Y, Z: nL nH, then that many columns
  kModeImage,       // ESC *: m nL nH, then the columns (three bytes each for m 32 to 40)
  kNinePinImage,    // ESC ^: m nL nH, then the columns, two bytes each
  kTabStops,        // ESC D: stops ended by NUL or by one not above the one before
  kVerticalTabs,    // ESC B: up to 16 stops, ended by NUL
  kChannelTabs,     // ESC b: a channel, then as ESC B
  kFormLength,      // ESC C: n lines, or NUL n inches
  kExtended,        // ESC (: a letter, nL nH, then that many bytes
  kUserCharacters,  // ESC &: NUL first last, then 12 bytes for each character
  kRaster,          // ESC .: c v h m nL nH, then m rows of (nL + 256 nH + 7) / 8 bytes,
                    // run-length coded when c is 1
};
struct Command {
  Form form = Form::kUnknown;
  std::uint8_t parameter_bytes = 0;  // for kFixed
};
// What ESC letter is.
Command command(unsigned char letter);

// How many bytes a column of ESC * m has.
inline constexpr std::uint8_t mode_image_column_bytes(unsigned mode) {
  return mode >= 32 && mode <= 40 ? 3 : 1;
}

// The parameter bytes of ESC letter when that is a fixed number; -1 for any
// other letter (an image, a command of variable length, or no command).
int fixed_parameter_bytes(unsigned char letter);
// Whether ESC letter is one of the commands of variable length that are not
// images: tab stops, form length, extended commands, user-defined
// characters and raster graphics.
bool variable_length(unsigned char letter);

// "ESC A (27 65)", or "ESC 14" for a letter that does not print.
std::string describe_escape(unsigned char letter);

// The commands the program's jobs send.
// ESC A n: line spacing n/72 inch.
std::string cmd_line_spacing(std::uint8_t n);
// ESC K nL nH: count columns at 60 dpi.
std::string cmd_image_60(std::uint16_t count);
// ESC L nL nH: count columns at 120 dpi.
std::string cmd_image_120(std::uint16_t count);
// ESC @: printer reset.
std::string cmd_reset();

}  // namespace kestravo::escp
