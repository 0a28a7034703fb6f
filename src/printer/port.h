// The printer port: where the printer channel's bytes go. The ports are
// libraries of their own: a device or a file (printer/local/local_ports.h), a
// network printer, a print queue or an IPP printer
// (printer/network/network_ports.h), and in tests a recording fake that fails
// on command (fake_port.h). make_port (printer/discovery/make_port.h) makes
// the one a printer value names.
//
// Errors: ports report faults as results, never by throwing; the channel
// turns them into the ErrorCode of the failed step.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// How a job goes on after a fault (Port::after_fault).
struct Continuation {
  enum class From {
    // The port kept the stream exact (it holds every byte it took and
    // delivers them in order: a print server's connection that stalled and
    // stays): the channel sends the first byte the port did not take.
    kNextByte,
    // The printer may have got any part of the last bytes, and may have been
    // switched off and on (a printer device, a network printer): the port
    // forgets what it took without confirmation, and the channel resumes at
    // the line (printer_channel.h).
    kLine,
  };
  From from = From::kNextByte;
  // kLine: of the bytes the port took, how many at the end may never reach
  // the printer; it has every byte before them. Not always unconfirmed(): a
  // device still in place whose driver keeps a stalled transfer, and
  // delivers it when the printer takes bytes again, says 0.
  std::uint64_t in_doubt = 0;
  friend bool operator==(const Continuation&, const Continuation&) = default;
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
  // Of all the bytes the port has taken since it was opened, how many at the
  // end may not have reached the printer yet: it has every byte before them,
  // and any number of them. Asked after each write that went through (and
  // once when the port is first opened in a job). Empty for a port that
  // keeps the stream exact (a file, a FIFO whose unread bytes stay in the
  // pipe, a queue that resubmits): it never loses a byte it took, and the
  // channel does not follow the job for a resumption at the line.
  virtual std::optional<std::uint64_t> unconfirmed() const { return std::nullopt; }
  // How the job goes on after a fault: the one question the channel asks of
  // a port whose unconfirmed() is not empty, at the error trap's retry (the
  // next statement or finish() after the fault), before anything is sent
  // again.
  virtual Continuation after_fault() { return {}; }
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

}  // namespace kestravo
