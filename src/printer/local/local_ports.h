// Ports on this machine: a device node (the printer's, or anything that
// accepts writes) and a file. Both are written through one file descriptor.
//
// Device port (a KESTRAVO_PRINTER value that is a path, and the default
// /dev/usb/lp0):
// - open() accepts only a character device or a FIFO. What the path names
//   is looked at first through a descriptor that cannot write (O_PATH);
//   anything else (a regular file, a directory, a socket, a missing node) is
//   68 (device unavailable) and nothing is opened for writing, so a
//   forgotten file: prefix never truncates a file. Then the path is opened
//   for writing (O_WRONLY | O_NOCTTY | O_NONBLOCK, never O_CREAT or
//   O_TRUNC), and given up before any write if it names another node by
//   then. A terminal (a serial printer) keeps its speed, parity and flow
//   control as stty set them and is made raw for the data (serial_line.h);
//   its settings are put back at close() once the line has sent what it
//   holds. Any open failure is 68; on a printer node that is EACCES for a
//   user outside the group that owns it (usually lp).
// - A FIFO can stand in for the printer: its open fails with 68 while nobody
//   reads it.
//
// File port (file:PATH): PATH is created (mode 0666 less the umask) or
// truncated at open(), whatever it is.
//
// Writing, for both:
// - write() hands over all the bytes in as many write(2) calls as it takes;
//   a short count tells which bytes were accepted and the rest follow. The
//   failing call marks the first byte not accepted.
// - The descriptor is non-blocking and write() waits in poll(2) for room.
//   When the printer takes nothing for the deadline (KESTRAVO_PRINTER_TIMEOUT_MS
//   milliseconds, 10000 when unset or not a positive number) the write stops
//   with the printer status rule's code, 24 when it names nothing. This is
//   what a printer that is off line does: the driver takes no byte, and a
//   blocking write would wait forever. What the printer took is, for a FIFO,
//   the pipe draining (FIONREAD falling) as well as writes accepted, and for
//   a printer device the transfers the driver confirmed (below).
// - The codes of the faults are those of classify_port_fault (port_faults.h);
//   on EIO and at the deadline a printer node's status is read with
//   LPGETSTATUS to tell paper out, off line and write fault apart.
// - The device stays open across faults, so that the error trap's retry goes
//   on with it. A FIFO whose reader has gone (EPIPE, 68) too: the bytes that
//   reader left unread stay in the pipe, and the next reader, whenever it
//   opens, gets them first from the kernel; the retry then goes on with the
//   first byte that write(2) did not take. A FIFO and a file keep the stream
//   exact: nothing is sent twice, and no moment exists at which a new reader
//   could get bytes that are then sent again.
// - A printer device (and any other character device) continues at the line
//   (port.h): after a fault the channel resends from the line the printer may
//   not have printed, since the printer may have got any part of what the
//   driver could not confirm, and may have been switched off and on. The
//   port reports how many of the bytes it took are in doubt (unconfirmed(),
//   and at the retry after_fault()): for the USB printer driver, the
//   transfers of its ledger (usb_ledger.h).
// - A printer device that went away (ENODEV; or, at a fault or the retry
//   after one, its path has vanished or names another node than the one
//   open: st_dev, st_ino, st_rdev) is closed; the retry opens the path anew,
//   and while it is still away gives the same fault again. A printer
//   device's write(2) returns once the driver has taken the bytes into a
//   transfer; they count as arrived only once the driver confirms it (poll
//   says writable without POLLHUP and the printer answers its status, or the
//   next write is accepted). A confirmation never rests on the status alone:
//   a USB printer that never answers LPGETSTATUS keeps at most a few
//   transfers in doubt, and the end of the job confirms them when the device
//   stays (no hang-up within a moment, its node in place).
// - finish(): a printer device waits, under the deadline, until the driver
//   has confirmed its last transfer; a FIFO until its pipe has been read
//   empty (its reader draining it counts as progress). At the deadline that
//   is the status rule's fault (24 when it names nothing), a FIFO reader
//   gone is 68; the bytes stay, and finish() again waits again.
// - A reader that goes away is EPIPE, a fault like any other: the program
//   ignores SIGPIPE from start-up, so the write does not end it.
// - Not known: what a printer confirmed and then lost from its own buffer
//   when it was switched off.
//
// Errors: faults are results (the ErrorCode open() returns, WriteResult's
// fault), never exceptions. final_problem() names the cause of the last
// failed open ("/dev/usb/lp0: No such file or directory", "PATH: no program
// reads this FIFO", a regular file named without file:), until an open
// succeeds.
#pragma once

#include <memory>
#include <string>

#include "printer/port.h"

namespace kestravo {

class DeviceCalls;

std::unique_ptr<Port> make_device_port(std::string path, const PortSettings& settings);
std::unique_ptr<Port> make_file_port(std::string path, const PortSettings& settings);
// The device port on other system calls than the system's (device_calls.h):
// for tests of the port's logic against a fake driver.
std::unique_ptr<Port> make_device_port(std::string path, const PortSettings& settings,
                                       DeviceCalls& calls);

}  // namespace kestravo
