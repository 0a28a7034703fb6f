// A caption line as the printer gets it. Caption files written today are
// UTF-8; the printer prints bytes through its own character table, PC437
// (the table of the screen model, console/cp437.h). A line that is valid
// UTF-8 and holds a character beyond ASCII is sent in PC437, each character
// the printer's table lacks as '?'. A line that is not valid UTF-8 was
// written in a table of its own (a file from an older system, in PC437
// itself, say) and is sent as it stands, as is a line of ASCII alone.
#pragma once

#include <string>
#include <string_view>

namespace kestravo {

// The character sent for one that PC437 has not.
inline constexpr char kPrinterFallback = '?';

// The caption line in the printer's table.
std::string caption_for_printer(std::string_view line);

}  // namespace kestravo
