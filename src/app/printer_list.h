// What --list-printers prints: one line for every printer found (the USB
// printers with their IEEE 1284 id, the parallel ports, the CUPS queues with
// their device URIs), each with the exact KESTRAVO_PRINTER value that names
// it, then the line of the printer the program would use now.
#pragma once

#include <string>
#include <vector>

#include "base/settings.h"
#include "printer/discovery/make_port.h"
#include "printer/discovery/printer_discovery.h"

namespace kestravo {

// The list's text from what was found: `queue_problem` is why the print
// server gave no queues (empty when it answered).
std::string format_printer_list(const std::vector<FoundPrinter>& found,
                                const std::string& queue_problem, const PrinterChoice& now);

// The list of this machine's printers, and the settings' choice.
std::string printer_list_text(const Settings& settings);

}  // namespace kestravo
