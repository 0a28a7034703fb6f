// Text from outside the program (a printer value, a print server's words,
// the name of its queue or job) as the one line after the screen may show
// it: it must not drive the terminal (an escape sequence setting the window
// title, say) and must stay one short line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestravo {

// The longest value a report line shows: a printer value, a server's message.
inline constexpr std::size_t kReportValueLimit = 120;

// `text` with every byte outside printable ASCII written as \xNN and a
// backslash as \\, cut after `limit` bytes of the text with "..." added.
std::string printable_for_report(std::string_view text, std::size_t limit = kReportValueLimit);

}  // namespace kestravo
