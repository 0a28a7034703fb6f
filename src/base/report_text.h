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

// `text` as the locale (LC_CTYPE) can show it: each printable character of
// its character set as it stands, every other byte (control characters, C1
// ones included, and bytes that are no character of the set) written as \xNN
// and a backslash as \\; cut between characters after at most `limit`
// bytes of the text, with "..." added. In the C locale only printable ASCII
// stands as it is.
std::string printable_for_report(std::string_view text, std::size_t limit = kReportValueLimit);

}  // namespace kestravo
