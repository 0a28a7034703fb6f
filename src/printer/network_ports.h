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
//   error trap's retry, connects again.
// - The deadline is KESTRAVO_PRINTER_TIMEOUT_MS milliseconds (the same
//   variable as for the device port), 10000 when unset or not a positive
//   number.
//
// What `accepted` means over TCP. Bytes that send() took are in the kernel's
// send queue; they may or may not have reached the printer. We pick the
// answer that loses the fewest bytes without sending any twice where that can
// be known:
// - Stall (24): the connection is kept, and the kernel still holds the queued
//   bytes and will deliver them when the printer reads again. So every byte
//   handed to send() counts as accepted; the retry continues after them.
// - Broken connection (68): the queued bytes that the kernel never sent are
//   lost with the socket. Just before closing it we ask the kernel how many
//   bytes of the send queue were not yet sent (SIOCOUTQNSD), and count
//   accepted = handed to send() in this write minus that (never below 0).
//   The retry reconnects and resends from the first unsent byte. Bytes that
//   left this machine but were not printed before the printer dropped the
//   connection cannot be known and are not sent again. When the kernel cannot
//   tell (the ioctl fails), accepted is 0: this write is resent from its
//   first byte, which may print some bytes twice but loses none.
//
// Queue port:
// - The queue name must be letters, digits, '_', '-' and '.', and not empty;
//   otherwise open() gives 68 and final_problem() says why.
// - open() starts lp (found on PATH, no shell) with a pipe on its standard
//   input; its standard output and standard error go to a pipe that close()
//   reads. lp that cannot be started gives 68.
// - write() streams to the pipe; lp having gone away (EPIPE) gives 68.
// - close() closes the pipe and waits for lp. A non-zero exit status or a
//   signal leaves a one-line final_problem(), "lp -d QUEUE: <first line lp
//   wrote, or its exit status>", which the program reports on standard error
//   after the screen is left. The program's exit status is not affected.
#pragma once

#include <memory>
#include <string_view>

#include "printer/port.h"

namespace kestravo {

// The port for socket://TARGET; target is the part after "socket://".
std::unique_ptr<Port> make_socket_port(std::string_view target);
// The port for cups:QUEUE; queue is the part after "cups:".
std::unique_ptr<Port> make_cups_port(std::string_view queue);

}  // namespace kestravo
