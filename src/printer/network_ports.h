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
// - open() connects (non-blocking connect, then poll for writability). A
//   refused connection, an unreachable host or network, or a name that does
//   not resolve gives 68 (device unavailable); no connection within the
//   deadline gives 24 (device timeout).
// - write() sends the whole buffer (send with MSG_NOSIGNAL, looping over
//   partial sends), waiting in poll for room. When the printer accepts no byte
//   for the deadline the write stops with 24; the connection stays open.
//   When the peer closes or resets the connection (EPIPE, ECONNRESET) the
//   write stops with 68 and the port closes itself, so the next write, the
//   error trap's retry, connects again. The kernel giving up on an
//   unanswering printer (ETIMEDOUT) gives 24, any other send error 57; both
//   close the port as well.
// - The deadline is KESTRAVO_PRINTER_TIMEOUT_MS milliseconds (the same
//   variable as for the device port), 10000 when unset or not a positive
//   number.
//
// What `accepted` means over TCP. A byte that send() took sits in the
// kernel's send queue until the printer's side acknowledges it; a byte that is
// not yet acknowledged when the connection breaks may never have arrived. We
// pick the answer that loses the fewest bytes:
// - Stall (24): the connection is kept and the kernel still holds the queued
//   bytes; it delivers them when the printer reads again. So every byte handed
//   to send() counts as accepted, and the retry continues after them.
// - Broken connection (68): just before closing the broken socket we ask the
//   kernel how many bytes it holds that the printer never acknowledged
//   (SIOCOUTQ: sent but unacknowledged, and not yet sent). Those are the last
//   bytes handed to the kernel. Of this write, accepted = handed to send()
//   minus those (never below 0): the retry reconnects and resends from the
//   first of them. Unacknowledged bytes of earlier writes, which the channel
//   already counts as delivered, the port keeps and sends first after it
//   reconnects, so they are not lost either. A printer that acknowledged bytes
//   and then dropped them unprinted cannot be detected; those are lost.
//   Counting only the bytes not yet sent (SIOCOUTQNSD) would be wrong: bytes
//   that left this machine after the printer closed its end are discarded by
//   the printer's side but would count as delivered.
// - When the kernel cannot tell (the ioctl fails), accepted is 0: this write
//   is resent from its first byte, which may repeat bytes but loses none of it.
// - close() waits, under the same no-progress deadline, until the printer has
//   acknowledged every byte, so that ending the program does not cut off the
//   end of the job; when it does not, final_problem() says how many bytes it
//   did not take. After a stall that the user gave up on, close() does not
//   wait.
// - final_problem() also names the cause of the last failed open or write
//   (a bad target, a refused connection, a stall), until a later one succeeds.
//
// Queue port:
// - The queue name must be letters, digits, '_', '-' and '.', and not empty;
//   otherwise open() gives 68 and final_problem() says why.
// - open() starts lp (found on PATH, no shell) with a pipe on its standard
//   input, its standard output on /dev/null and its standard error in an
//   anonymous file that close() reads. lp that cannot be started gives 68.
// - write() streams to the pipe, under the same no-progress deadline as the
//   socket port (24 when lp takes nothing; the job stays open). lp having
//   gone away (EPIPE, without SIGPIPE) gives 68: the bytes already in the pipe
//   count as accepted and the port closes, so a retry starts a new job with
//   the rest.
// - close() closes the pipe and waits for lp. A non-zero exit status or a
//   signal leaves a one-line final_problem(), "lp -d QUEUE: <first line lp
//   wrote on standard error, or its exit status>", which the program reports
//   on standard error after the screen is left. The program's exit status is
//   not affected.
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
