#include "escp/escp_commands.h"

#include <array>

namespace kestravo::escp {
namespace {

// The commands with a fixed number of parameter bytes, by that number.
struct FixedCommands {
  int parameter_bytes;
  std::string_view letters;
};
constexpr FixedCommands kFixedCommands[] = {
    // No parameters: reset, the line spacings 1/8, 7/72 and 1/6 inch, 10 cpi,
    // double width on/off (SO, SI), MSB control off, the pitches and type
    // styles (bold, emphasized, double-strike, italic, 12 and 15 cpi),
    // perforation skip off, the super/subscript off, upper control codes.
    {0,
     "\x0e"
     "\x0f"
     "@012P#456789<=>EFGHMOTg"},
    // One parameter: the line spacings n/72 and n/216 inch, paper forward
    // and back, the margins, unidirectional printing, colour; paper loading,
    // character spacing, master select, character set, 1/360 spacing,
    // underline, vertical tab channel, character table, perforation skip,
    // international set, super/subscript, double width, justification,
    // proportional, double height, typeface, quiet, italic table, print
    // quality, and the printable code area.
    {1,
     "\x19"
     "A3JjlQUr !%+-/INRSWaikmpqstwx"},
    // Two: the density of an image letter, the absolute and relative head
    // positions, horizontal and vertical motion settings, horizontal motion
    // index.
    {2, "?$\\efc"},
    // Three: copy the character set to RAM, the pitch and point selection.
    {3, ":X"},
};

struct LengthForm {
  unsigned char letter;
  Form form;
};
constexpr LengthForm kOtherCommands[] = {
    {'K', Form::kImage},      {'L', Form::kImage},        {'Y', Form::kImage},
    {'Z', Form::kImage},      {'*', Form::kModeImage},    {'^', Form::kNinePinImage},
    {'D', Form::kTabStops},   {'B', Form::kVerticalTabs}, {'b', Form::kChannelTabs},
    {'C', Form::kFormLength}, {'(', Form::kExtended},     {'&', Form::kUserCharacters},
    {'.', Form::kRaster},
};

constexpr std::array<Command, 256> command_table() {
  std::array<Command, 256> table{};
  for (const FixedCommands& group : kFixedCommands) {
    for (const char letter : group.letters) {
      table[static_cast<unsigned char>(letter)] = {
          Form::kFixed, static_cast<std::uint8_t>(group.parameter_bytes)};
    }
  }
  for (const LengthForm& other : kOtherCommands) table[other.letter] = {other.form, 0};
  return table;
}
constexpr std::array<Command, 256> kCommands = command_table();

}  // namespace

Command command(unsigned char letter) {
  return kCommands[letter];
}

int fixed_parameter_bytes(unsigned char letter) {
  const Command c = kCommands[letter];
  return c.form == Form::kFixed ? c.parameter_bytes : -1;
}

bool variable_length(unsigned char letter) {
  switch (kCommands[letter].form) {
    case Form::kTabStops:
    case Form::kVerticalTabs:
    case Form::kChannelTabs:
    case Form::kFormLength:
    case Form::kExtended:
    case Form::kUserCharacters:
    case Form::kRaster:
      return true;
    default:
      return false;
  }
}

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

namespace {
constexpr char kEscape = 27;
// ESC letter nL nH: the column count, low byte first.
std::string image_command(char letter, std::uint16_t count) {
  return {kEscape, letter, static_cast<char>(count & 0xFF), static_cast<char>(count >> 8)};
}
}  // namespace

std::string cmd_line_spacing(std::uint8_t n) {
  return {kEscape, 'A', static_cast<char>(n)};
}

std::string cmd_image_60(std::uint16_t count) {
  return image_command('K', count);
}

std::string cmd_image_120(std::uint16_t count) {
  return image_command('L', count);
}

std::string cmd_reset() {
  return {kEscape, '@'};
}

}  // namespace kestravo::escp
