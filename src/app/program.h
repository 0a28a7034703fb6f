// Start-up, the title screen and the main menu.
#pragma once

namespace kestravo {

class Terminal;
class Port;

// Runs the whole program on the given terminal and printer port: arms the
// error trap, shows the title and the menu, and hands over to a flag job.
// Returns the exit status (always 0) when the program ends. The port stays the
// caller's; the program closes it before it returns.
int run_program(Terminal& terminal, Port& printer_port);

// The program as main runs it: the real terminal and the printer named by
// KESTRAVO_PRINTER. Returns the exit status (1 when the terminal is unusable).
int run_on_terminal();

}  // namespace kestravo
