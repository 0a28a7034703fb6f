// The printer port: where the printer channel's bytes go. Implementations:
// a device path and a file (file:PATH) on a descriptor, a network printer's
// raw port (socket://), a print queue (cups:), an IPP printer (ipp://,
// ipps://), one for a value that names none of these, and in tests a
// recording fake that fails on command.
//
// Errors: ports report faults as results, never by throwing; the channel
// turns them into the ErrorCode of the failed step.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error_code.h"
#include "base/settings.h"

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
  // The pieces one after the other, as one write: a port that can hands them
  // over without joining them (writev). `accepted` counts the bytes of all
  // pieces together. By default pieces of up to 64 KiB in all are joined and
  // written at once, and larger ones written piece by piece.
  virtual WriteResult write_pieces(std::span<const std::string_view> pieces);
  // How the job goes on after a fault. kExact: the port keeps the stream
  // exact (a file, a FIFO whose unread bytes stay in the pipe, a queue that
  // resubmits), and the channel sends the first byte the port did not take.
  // kAtLine: the printer may have got any part of the last bytes, and may
  // have been switched off and on (a printer device, a network printer); the
  // port forgets what it took without confirmation, and the channel resumes
  // at the line (printer_channel.h).
  enum class Continuation { kExact, kAtLine };
  virtual Continuation continuation() const { return Continuation::kExact; }
  // Of all the bytes the port has taken since it was opened, how many at the
  // end may not have reached the printer: it has every byte before them, and
  // any number of them. Asked after each write and after a fault, before the
  // next call; 0 for a port that keeps the stream exact.
  virtual std::uint64_t unconfirmed() const { return 0; }
  // Asked at the error trap's retry, before anything is sent again: how many
  // of the bytes taken may never reach the printer. By default
  // unconfirmed(); a device still in place whose driver keeps a stalled
  // transfer, and delivers it when the printer takes bytes again, says 0.
  virtual std::uint64_t unconfirmed_at_retry() { return unconfirmed(); }
  // Asked after a fault of a port that continues at the line: the port still
  // holds every byte it took and delivers them in order (a print server that
  // stalled on a connection that stays), so the job goes on with the next
  // byte as on a port that keeps the stream exact.
  virtual bool holds_stream() const { return false; }
  // The end of the job: waits until the printer has taken every byte written
  // so far (the device's last transfer done, a print server's
  // acknowledgements, a queue's server reporting the job completed), under the
  // deadline. A fault is reported as the last statement's fault. A port that
  // keeps the stream exact keeps the bytes the printer did not take, and
  // finish() called again (the error trap's retry) reopens a port that closed
  // itself and sends them before it waits again; one that continues at the
  // line leaves that to the channel, which writes before it calls finish()
  // again. A port with nothing to wait for answers at once.
  virtual std::optional<ErrorCode> finish() { return std::nullopt; }
  // Closes the device if it is open. Sends nothing.
  virtual void close() = 0;
  // A one-line problem to report on standard error after the screen is left
  // (a queue that refused the job at the end, a device that could not be
  // opened and the system's reason); empty when there is none.
  virtual std::string final_problem() const { return {}; }
  // What the port can add to the line that reports a job done (a queue's
  // name for the job); empty when it has nothing to add.
  virtual std::string final_success() const { return {}; }
};

// What make_port hands to every port, from the program's settings.
struct PortSettings {
  // How long the printer may take no byte (and a connection, a name lookup
  // or a print queue's server may take to answer) before the printer counts as not
  // ready: KESTRAVO_PRINTER_TIMEOUT_MS.
  std::chrono::milliseconds deadline = kDefaultPrinterDeadline;
  // The keyboard's descriptor (the terminal's input), or -1: a port that
  // waits on a print server's job stops waiting when a key comes, and leaves
  // the key for the error trap.
  int keys_fd = -1;
  // The clock the port reads its deadlines on and waits with where nothing
  // else wakes it: the real one in the program. A virtual one fits only a
  // port whose waits are its own or a fake's (a device port on fake device
  // calls); where the kernel or a library waits (a socket, a print queue's
  // server) it must be the real one.
  TimeSource* time = &real_time();
};

// The port settings that the program's settings give.
PortSettings port_settings(const Settings& settings);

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
// make_port of the printer choice, with the settings' deadline.
std::unique_ptr<Port> make_port_from_settings(const Settings& settings);

}  // namespace kestravo
