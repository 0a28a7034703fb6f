// Start-up, the title screen and the main menu.
#pragma once

#include "base/settings.h"

namespace kestravo {

class Terminal;
class Port;

// Runs the whole program on the given terminal and printer port: arms the
// recovery handler, shows the title and the menu, and hands over to a flag job.
// Returns the exit status (always 0) when the program ends. The port stays the
// caller's; the program closes it before it returns.
int run_program(Terminal& terminal, Port& printer_port);

// The program as main runs it: the real terminal and the printer that the
// settings name (KESTRAVO_PRINTER), with their deadlines. Returns the exit status (1 when the
// terminal is unusable). Once the terminal is given back, one line on standard error says what
// became of the job: the printer's problem ("kestravo: /dev/usb/lp0: No such
// file or directory"), the caption file's, or what was sent where.
int run_on_terminal(const Settings& settings);

// main: the command line (command_line.h), then the program, the help, the
// version or the list of printers, with the settings read at start-up.
// Returns the exit status.
int run_main(int argc, char* const argv[], const Settings& settings);

}  // namespace kestravo
