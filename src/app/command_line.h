// The program's command line, read as GNU tools read theirs (getopt_long):
// no argument starts the program; --help, --version and --list-printers do
// their one thing and exit; anything else is a usage error (exit status 2).
//
// Errors: parse_command_line never throws; a usage error is its result, with
// the reason already written to the error stream.
#pragma once

#include <ostream>

namespace kestravo {

enum class CommandLineAction { kRun, kHelp, kVersion, kListPrinters, kUsageError };

// The exit status of a usage error, as GNU tools give it.
inline constexpr int kUsageStatus = 2;

// What the arguments ask for. A usage error's reason (getopt's own words, or
// an extra operand) and the line that points to --help go to `err`, each
// line starting with "kestravo: ".
CommandLineAction parse_command_line(int argc, char* const argv[], std::ostream& err);

// The text of --help and of --version, each ending with a line end.
const char* help_text();
const char* version_text();

}  // namespace kestravo
