// Ports that reach a printer over the network or through the print queue:
//
//   socket://HOST[:PORT]  a raw TCP connection (PORT 9100 unless given). HOST
//                         is a name, an IPv4 address or an IPv6 address in
//                         brackets ([::1]:9100).
//   cups:QUEUE[@HOST[:PORT]][?document=raw|page]
//                         a CUPS queue, through the CUPS client library.
//   ipp://HOST[:PORT]/PATH, ipps://HOST[:PORT]/PATH
//                         an IPP printer without a queue (PORT 631 unless
//                         given), through the library's IPP functions.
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
//   open. When the peer closes or resets the connection (EPIPE,
//   ECONNRESET) the write stops with 68 and the port closes itself, so the
//   next write, the error trap's retry, connects again. The kernel giving up
//   on an unanswering printer (ETIMEDOUT) gives 24, any other send error 57
//   (code_for_errno, port_faults.h); both close the port too.
// - finish() ends the job: it shuts the sending side (the printer sees the
//   end of the stream) and waits until the printer has acknowledged every
//   byte, under the same no-progress deadline. A connection that breaks then
//   is 68 and one that stops making progress 24, with the same meaning as in
//   write(); after a break the channel resumes at the line (printer_channel.h)
//   on a new connection, and finish() called again waits again.
//   Then it waits, for at most the deadline, until the print server closes
//   its side (the end of its stream), reading and dropping what it sends: a
//   server takes the job as its own only then. A reset before that is 68
//   and closes the port: the server may have dropped what it acknowledged,
//   which TCP cannot name, so the window in doubt is what the kernel had not
//   seen acknowledged (nothing, as a rule) and the retry sends the channel's
//   resumption on a new connection and waits again. A server that keeps the
//   connection open past the deadline is 24 (not ready, as a stall is); the
//   connection stays, and finish() called again waits again.
// - MSG_NOSIGNAL stays although the program ignores SIGPIPE from start-up:
//   it is send's own flag, costs nothing, and keeps the port right in a
//   process that has not set that policy (a test binary, the benchmark).
//
// What reached the printer over TCP. A byte that send() took sits in the
// kernel's send queue until the printer's side acknowledges it; a byte that is
// not yet acknowledged when the connection breaks may or may not have
// arrived. Every byte handed to send() counts as accepted; how the job goes
// on after a fault (after_fault()) rests on what became of the connection:
// - Stall (24): the connection is kept and the kernel still holds the queued
//   bytes; it delivers them in order when the printer reads again, so the
//   retry continues after them (Continuation::From::kNextByte).
// - Broken connection (68): a print server that restarted, or a reset. Just
//   before closing the broken socket the port reads the kernel's count of
//   acknowledged bytes (TCP_INFO, acknowledged_bytes.h): the bytes after
//   them are the window that after_fault() reports, and the channel
//   resumes, on a new connection, at the line that holds the first of them.
//   Nothing is carried over by the port itself, and it keeps no copy of
//   what it sent.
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
// - The queue name is any the CUPS server takes: 1 to 127 bytes, no control
//   character, blank, DEL, '/', '\\', '?', '\'', '"', '#' or '@'; "cups:" alone
//   is the server's default queue (CUPS-Get-Default). The server is the
//   library's own (CUPS_SERVER, client.conf), or HOST[:PORT] after '@', by
//   parse_host_port (the socket target's forms, port 631 by default). A name
//   that cannot be used, or a server without a default queue, gives 68 from
//   open(), and final_problem() says why.
// - The library never asks for a password (cups_library.h): a server that
//   demands one gives 68, and the line says what to do instead.
// - What the queue gets: "?document=raw" sends the bytes, "?document=page"
//   the printed picture as a PDF page (page_maker.h); without either the
//   server is asked (printer-make-and-model, document-format-supported): a
//   raw queue and one whose driver is a 9-pin ESC/P driver get the bytes,
//   every other queue the page (guess_queue_document, page_choice.h), on
//   the queue's media-default. Any other option gives 68 from open().
// - write() keeps the bytes: the job goes to the server whole at the end,
//   so that nothing of a job left part-way (ESC, a signal, kill -9) is ever
//   printed. It never faults once open.
// - finish() connects (under the deadline; a connection that fails before
//   it is tried once more by the program to name the cause, such as "the
//   print server is not running"), sends Create-Job (built here, on the
//   port's own connection: cupsCreateJob looks the queue up through
//   connections of its own, to the library's default server, which the
//   deadline does not bound) under a name of this run's own, subscribes to
//   the queue's job-completed events (ippget; one subscription for the run,
//   cancelled at its end), then sends the job as its one and last document,
//   raw (cupsStartDocument, cupsWriteRequestData, cupsFinishDocument), and
//   follows the job every 250 ms (job-state, job-state-reasons,
//   number-of-documents; printer-state, printer-state-reasons,
//   printer-state-message) until it is completed, which is success;
//   final_success() then says "printed as QUEUE-ID". Every status from
//   0x0000 to 0x00FF is success. Every answer of the server is waited for
//   at most the deadline in all; the document itself while it makes
//   progress.
//   - The job held, the printer stopped, or a printer reason that stops it
//     (media-empty, media-jam, offline, cover-open, other, ... with "-error"
//     or "-report", not "-warning"): 24. The job stays on the server;
//     finish() called again looks again and sends nothing.
//   - No progress for the deadline: the job printing is progress, and so is
//     any change in what the server says; a pending job, one in another or
//     an unknown state, or one without a state gives 24.
//   - A key on settings.keys_fd while the job is followed: 24 at once, the
//     key left for the error trap.
//   - The job cancelled or aborted: 68; finish() called again submits the
//     whole job as a new one, and final_success() names the old one too.
//   - The job no longer known to the server, which had all of it: its end
//     events say how it ended; where they say nothing, final_success() says
//     that whether it printed cannot be known, and it is not sent again.
//   - The job still waiting for its document (job-incoming), or one not
//     started without a document (a server restarted during the upload):
//     24, and finish() called again cancels it and submits a new one.
//   - No connection, no answer within the deadline, or the server gone: 24.
//     finish() called again goes on with the same job. A job whose document
//     may have been cut off is asked for, and cancelled and made anew when
//     it lacks its document. A Create-Job that went unanswered may have made
//     a job: the jobs of this run's name are cancelled on the next
//     connection.
//   - The queue not accepting jobs: 24; a queue that does not exist or a
//     refusal: 68.
// - close() without a successful finish(): a job created but without its
//   whole document is cancelled (within the deadline; if the server does
//   not answer, it drops the incomplete document itself, and the line says
//   it could not be cancelled); one whose every byte went without an answer
//   is left, and may print; a submitted job stays queued, and final_problem()
//   says so with the cancel command, after one more look at the job (it may
//   have been cancelled, or its queue deleted, meanwhile).
//
// IPP printer port:
// - open() checks the form (a name, an IPv4 address or an IPv6 one in
//   brackets, then a path); one that cannot be used gives 68.
// - write() keeps the bytes, as the queue port does.
// - finish() asks the printer what it takes (document-format-supported,
//   media-default, media-ready, printer-resolution-supported,
//   pwg-raster-document-resolution-supported, urf-supported; plan_page,
//   page_choice.h), makes the page whole, then sends Create-Job and the page
//   as the job's one and last document (Send-Document) and follows the job
//   as the queue port does, with the same faults and the same meaning: the
//   printer stopped or reporting a reason that stops it is 24 and the job
//   stays; the job cancelled, aborted or no longer known (the printer
//   switched off and on) is 68 and finish() called again sends it anew; no
//   connection or no answer is 24; no progress for the deadline, or a key
//   while the job is followed, is 24 and the job stays (job_watch.h).
//   final_success() says "printed as job ID".
//   A printer that takes none of PDF, PWG raster and Apple raster, or a page
//   that cannot be made, gives 68 and nothing is sent. ipps:// always
//   encrypts; the library's own rules for the printer's certificate apply.
//   A printer that asks for a password is given none (the library's prompt
//   would read the terminal under the screen): 68, and the line says so.
// - close() without a successful finish() cancels a job created without
//   its whole document; a submitted job stays on the printer.
//
// Report lines: printer values and the server's words appear with every byte
// outside printable ASCII escaped and cut to a short length (report_text.h).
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
// The port for ipp://... or ipps://...; uri is the whole printer value.
std::unique_ptr<Port> make_ipp_port(std::string_view uri, const PortSettings& settings);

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
// The same forms without the trailing '/', and `default_port` when the
// target gives none: a print server's HOST[:PORT] (cups:QUEUE@HOST[:PORT]).
std::optional<SocketTarget> parse_host_port(std::string_view target, std::string_view default_port);

}  // namespace kestravo
