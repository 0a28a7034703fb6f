// Ports that reach a printer over the network or through the print queue:
//
//   socket://HOST[:PORT]  a raw TCP connection (PORT 9100 unless given). HOST
//                         is a name, an IPv4 address or an IPv6 address in
//                         brackets ([::1]:9100).
//   cups:QUEUE            the job handed to `lp -d QUEUE -o raw` on its
//                         standard input.
//
// Errors: like every port, these report faults as results (WriteResult.fault,
// the ErrorCode open() returns), never by throwing.
//
// Socket port:
// - open() connects (non-blocking connects, then waits for writability). An
//   address is used as it stands; a name is looked up asynchronously
//   (name_lookup.h: glibc's helper threads, which block every signal) and
//   the port stops waiting for it at the deadline, so the lookup and the
//   connection share one deadline. A lookup that has not answered by then
//   gives 24 and goes on by itself: the retry waits on for the same answer,
//   and a lookup nobody waits for any more is freed once it ends. The
//   addresses of a name are tried staggered (staggered_connect.h): each gets
//   a quarter of a second alone before the next starts beside it, so an
//   address that drops connection attempts does not spend the deadline, on
//   the first try or on any retry. A refused connection, an unreachable host
//   or network, or a name that does not resolve gives 68 (device
//   unavailable); no connection within the deadline gives 24 (device
//   timeout).
// - write() sends the whole buffer (send with MSG_NOSIGNAL, looping over
//   partial sends), waiting for room. While it waits it reads and drops
//   whatever the printer sends (a printer that talks and is not read stops
//   reading in turn), and it counts as progress both bytes handed to the
//   kernel and bytes the printer acknowledged: the kernel signals room only
//   once a third of its buffer has drained, which a slow but steady printer
//   may take longer for than the deadline. When the printer makes no
//   progress for the deadline the write stops with 24; the connection stays
//   open. When the
//   peer closes or resets the connection (EPIPE, ECONNRESET) the write stops
//   with 68 and the port closes itself, so the next write, the error trap's
//   retry, connects again. The kernel giving up on an unanswering printer
//   (ETIMEDOUT) gives 24, any other send error 57; both close the port too.
// - finish() ends the job: it shuts the sending side (the printer sees the
//   end of the stream) and waits until the printer has acknowledged every
//   byte, under the same no-progress deadline. A connection that breaks then
//   is 68 and one that stops making progress 24, with the same meaning as in
//   write(); after a break the channel resumes at the line (printer_channel.h)
//   on a new connection, and finish() called again waits again.
// - MSG_NOSIGNAL stays although the program ignores SIGPIPE from start-up:
//   it is send's own flag, costs nothing, and keeps the port right in a
//   process that has not set that policy (a test binary, the benchmark).
//
// What reached the printer over TCP. A byte that send() took sits in the
// kernel's send queue until the printer's side acknowledges it; a byte that is
// not yet acknowledged when the connection breaks may or may not have
// arrived. Every byte handed to send() counts as accepted; what the port
// reports as unconfirmed() decides how the job goes on:
// - Stall (24): the connection is kept and the kernel still holds the queued
//   bytes; it delivers them in order when the printer reads again
//   (holds_stream()), so the retry continues after them.
// - Broken connection (68): a print server that restarted, or a reset. Just
//   before closing the broken socket the port reads the kernel's count of
//   acknowledged bytes (TCP_INFO, acknowledged_bytes.h): the bytes after them are the window that
//   unconfirmed() reports, and the channel resumes, on a new connection, at
//   the line that holds the first of them. Nothing is carried over by the
//   port itself.
// - Bytes the printer acknowledged and then dropped unprinted cannot be
//   detected over a raw port, and are lost. When the kernel cannot tell, the
//   whole connection's bytes count as unconfirmed.
// - close() without finish() (ESC at the error trap, the program ending on a
//   fault) leaves the rest to the kernel, which goes on sending what it holds
//   after the program ends, and final_problem() says how many bytes the
//   printer had not acknowledged by then, no more. That holds only while the
//   printer sends nothing: data arriving on a closed socket makes the kernel
//   reset the connection and drop what it still holds. So when the printer
//   has sent data on the connection, close() first shuts the sending side
//   and reads on until the printer has acknowledged every byte, for at most
//   5 s and no longer than 1 s (or the deadline) without progress; what is
//   still unacknowledged then is reported lost.
// - final_problem() also names the cause of the last failed open, write or
//   finish (a bad target, a refused connection, a stall, a broken connection
//   and how many bytes it left unacknowledged), until a later one succeeds.
//
// Queue port:
// - The queue name must be letters, digits, '_', '-' and '.', must not be
//   empty and must not start with '-' (lp would take it for an option);
//   otherwise open() gives 68 and final_problem() says why.
// - open() starts lp (found on PATH, no shell) with a pipe on its standard
//   input, its standard output on /dev/null and its standard error on a pipe
//   of which the port keeps the last 4 KiB. Every signal is at its default in
//   lp (SIG_IGN would survive exec). lp that cannot be started gives 68. lp
//   is registered as the child to stop (base/child_stop.h), so that a fatal
//   signal kills it before the program's end of its input closes.
// - write() streams to the pipe, under the same no-progress deadline as the
//   socket port (24 when lp takes nothing; the job stays open). lp going away
//   (EPIPE, or lp ending with its input full) gives 68 and ends the job: the
//   bytes still in the pipe (FIONREAD) were not taken. lp that ended with
//   status 0 submitted what it read, so the retry starts a new job with the
//   rest; lp that failed (a non-zero status, a signal) submitted nothing, so
//   the retry starts a new job with the whole job again. The port keeps a
//   copy of the open job for that.
// - finish() ends the job: it waits until lp has read the pipe empty (24 when
//   it stops reading for the deadline; the job stays open), closes lp's input
//   and waits for lp to end within the deadline. lp ending with status 0 is
//   success. lp that fails, a refusal at the very end included, gives 68 (the
//   retry submits the whole job to a new lp); lp that does not end within the
//   deadline is stopped and gives 24 (the retry likewise starts over).
//   final_problem() names the cause: "lp -d QUEUE: <the last line lp wrote
//   on standard error, or its exit status>; the job was not submitted".
// - close() without a successful finish() stops lp before its input closes:
//   SIGTERM, SIGKILL when it has not ended within half a second, so that
//   nothing partial is submitted. It never blocks for longer.
//
// Report lines: printer values and lp's words appear with every byte outside
// printable ASCII escaped and cut to a short length (report_text.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "printer/port.h"

namespace kestravo {

// The port for socket://TARGET; target is the part after "socket://".
std::unique_ptr<Port> make_socket_port(std::string_view target, const PortSettings& settings);
// The port for cups:QUEUE; queue is the part after "cups:".
std::unique_ptr<Port> make_cups_port(std::string_view queue, const PortSettings& settings);

// The host and port of a socket target: "HOST", "HOST:PORT", "[V6]",
// "[V6]:PORT", or a bare IPv6 address (more than one ':' and no brackets);
// one trailing '/' is allowed. PORT is 1 to 65535, 9100 when absent. Nothing
// is looked up. Empty when the target has no such form.
struct SocketTarget {
  std::string host;
  std::string port;
  bool operator==(const SocketTarget&) const = default;
};
std::optional<SocketTarget> parse_socket_target(std::string_view target);

}  // namespace kestravo
