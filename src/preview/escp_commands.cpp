#include "preview/escp_commands.h"

#include <array>

namespace kestravo::preview {
namespace {

// The commands skipped with a fixed number of parameter bytes, by that number.
struct FixedCommands {
  int parameter_bytes;
  std::string_view letters;
};
constexpr FixedCommands kFixedCommands[] = {
    // No parameters: double width on/off (SO, SI), MSB control off, the pitches
    // and type styles (bold, emphasized, double-strike, italic, 12 and 15 cpi),
    // perforation skip off, the super/subscript off, upper control codes.
    {0,
     "\x0e"
     "\x0f"
     "#456789<=>EFGHMOTg"},
    // One parameter: paper loading, character spacing, master select, character
    // set, 1/360 spacing, underline, vertical tab channel,
    // perforation skip, super/subscript, double width,
    // justification, proportional, double height, typeface, quiet, italic table,
    // print quality, and the printable code area.
    {1,
     "\x19"
     " !%+-/INSWaikmpqswx"},
    // Two: horizontal and vertical motion settings, horizontal motion index.
    {2, "efc"},
    // Three: copy the character set to RAM, the pitch and point selection.
    {3, ":X"},
};

constexpr std::array<signed char, 256> fixed_table() {
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (const FixedCommands& group : kFixedCommands) {
    for (const char letter : group.letters) {
      table[static_cast<unsigned char>(letter)] = static_cast<signed char>(group.parameter_bytes);
    }
  }
  return table;
}
constexpr std::array<signed char, 256> kFixedParameterBytes = fixed_table();

}  // namespace

std::string describe_escape(unsigned char letter) {
  std::string name = "ESC ";
  if (letter > 32 && letter < 127) {
    name += static_cast<char>(letter);
    name += " (27 " + std::to_string(letter) + ")";
  } else {
    name += std::to_string(letter);
  }
  return name;
}

int fixed_parameter_bytes(unsigned char letter) {
  return kFixedParameterBytes[letter];
}

}  // namespace kestravo::preview
