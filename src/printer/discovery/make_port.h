// The port a printer value names, of any kind (a device or a file, a
// network printer, a print queue, an IPP printer), and the printer value in
// use when KESTRAVO_PRINTER names none. Here because it needs both kinds of
// port (printer/local, printer/network) and the default printer device
// (printer_discovery.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "printer/port.h"

namespace kestravo {

// The port that a KESTRAVO_PRINTER value names:
//
//   (empty or unset)      the USB printer device /dev/usb/lp0
//   /dev/lp0, /dev/usb/lp1, /dev/ttyS0, ...
//                         any other value is a device path: a character
//                         device or a FIFO, never created; anything else (a
//                         regular file, a directory, a socket) is device
//                         unavailable and never opened for writing; a serial
//                         line is set to raw 8-bit mode (local_ports.h)
//   file:PATH             a file, created or truncated when printing starts
//   socket://HOST[:PORT]  a network printer's raw port (network_ports.h)
//   cups:QUEUE[?document=raw|page]
//                         a print queue: the job sent raw, or the printed
//                         picture as a page to a queue with a driver
//                         (network_ports.h)
//   ipp://HOST[:PORT]/PATH, ipps://HOST[:PORT]/PATH
//                         an IPP printer without a queue, sent the page
//                         (network_ports.h)
//
// Any other value that starts like a URI (a scheme of letters, digits, '+',
// '-' and '.', then ':': usb://..., parallel:/dev/lp0) is none of
// these: its open reports device unavailable, and its final_problem() names
// the forms above. A device path with such a start is written ./NAME.
//
// A device node that the user may not write to (EACCES) is "device
// unavailable" like a missing one; printer nodes usually belong to the group
// lp, so the user must be in that group (or the node's owner).
// KESTRAVO_PRINTER_TIMEOUT_MS sets how many milliseconds a write (or the end
// of the job) waits for a device or a file to take a byte before it reports
// the printer not ready (10000 when unset). PRINTER and LPDEST are not read.
// A value that cannot be used gives a port whose open reports device
// unavailable.
std::unique_ptr<Port> make_port(std::string_view name, const PortSettings& settings);
// The printer value in use: KESTRAVO_PRINTER's (settings.printer), or when
// that is unset or empty the default printer device (printer_discovery.h),
// with the reason.
struct PrinterChoice {
  std::string value;
  // Empty when KESTRAVO_PRINTER chose; otherwise how the default was chosen.
  std::string why_default;
};
PrinterChoice printer_choice(const Settings& settings);

}  // namespace kestravo
