// The printer port: where the printer channel's bytes go. Implementations:
// a device path, a file (file:PATH), and in tests a recording fake that fails
// on command; network and queue forms fit the same interface.
//
// Errors: ports report faults as results, never by throwing; the channel
// turns them into the ErrorCode of the failed step.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_code.h"

namespace kestravo {

struct WriteResult {
  std::size_t accepted = 0;        // bytes from the start that reached the printer
  std::optional<ErrorCode> fault;  // set when not all bytes were accepted
};

class Port {
 public:
  virtual ~Port() = default;
  // Opens the device; a fault leaves it closed.
  virtual std::optional<ErrorCode> open() = 0;
  virtual bool is_open() const = 0;
  // Hands the bytes to the open device, all of them or up to the first fault.
  virtual WriteResult write(std::string_view bytes) = 0;
  // The end of the job: waits until the printer has taken every byte written
  // so far (the device's last transfer done, a print server's
  // acknowledgements, a queue's lp finished with the job), under the
  // deadline. A fault is reported as the last statement's fault: bytes that
  // the printer did not take stay with the port, and finish() called again
  // (the error trap's retry) reopens a port that closed itself and sends them
  // before it waits again. A port with nothing to wait for answers at once.
  virtual std::optional<ErrorCode> finish() { return std::nullopt; }
  // Closes the device if it is open. Sends nothing.
  virtual void close() = 0;
  // A one-line problem to report on standard error after the screen is left
  // (a queue that refused the job at the end, a device that could not be
  // opened and the system's reason); empty when there is none.
  virtual std::string final_problem() const { return {}; }
  // What the port can add to the line that reports a job done (a queue's
  // job id); empty when it has nothing to add.
  virtual std::string final_success() const { return {}; }
};

// What make_port hands to every port, read from the environment once.
struct PortSettings {
  // How long the printer may take no byte (and a connection, a name lookup
  // or a queue's lp may make no progress) before the printer counts as not
  // ready: KESTRAVO_PRINTER_TIMEOUT_MS.
  std::chrono::milliseconds deadline{10000};
};

inline constexpr std::chrono::milliseconds kDefaultPrinterDeadline{10000};

// The deadline that a KESTRAVO_PRINTER_TIMEOUT_MS value gives: a positive
// decimal number of milliseconds; anything else (or null) gives the default.
std::chrono::milliseconds parse_printer_deadline(const char* value);
// The settings that the environment gives.
PortSettings port_settings_from_environment();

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
//   cups:QUEUE            a print queue, the job sent raw (network_ports.h)
//
// Any other value that starts like a URI (a scheme of letters, digits, '+',
// '-' and '.', then ':': usb://..., ipp://..., parallel:/dev/lp0) is none of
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
// The printer value in use: KESTRAVO_PRINTER's, or when that is unset or
// empty the default printer device (printer_discovery.h), with the reason.
struct PrinterChoice {
  std::string value;
  // Empty when KESTRAVO_PRINTER chose; otherwise how the default was chosen.
  std::string why_default;
};
PrinterChoice printer_choice_from_environment();
// make_port of the printer choice, with the environment's settings.
std::unique_ptr<Port> make_port_from_environment();

}  // namespace kestravo
