// Ports on this machine: a device node (the printer's, or anything that
// accepts writes) and a file. Both are written through one file descriptor.
//
// Device port (a KESTRAVO_PRINTER value that is a path, and the default
// /dev/usb/lp0):
// - open() opens the path for writing (O_WRONLY | O_NOCTTY | O_NONBLOCK) and
//   never creates it. A regular file found there is truncated; a terminal (a
//   serial printer) is switched to raw 8-bit mode, and its settings are put
//   back at close() once the line has sent what it holds. Any open failure
//   is 68 (device unavailable); on a printer node that is EACCES for a user
//   outside the group that owns it (usually lp).
// - A FIFO can stand in for the printer: its open fails with 68 while nobody
//   reads it.
//
// File port (file:PATH): as the device port, but PATH is created (mode 0666
// less the umask) or truncated at open().
//
// Writing, for both:
// - write() hands over all the bytes in as many write(2) calls as it takes;
//   a short count tells which bytes were accepted and the rest follow. The
//   failing call marks the first byte not accepted.
// - The descriptor is non-blocking and write() waits in poll(2) for room.
//   When no byte is accepted for the deadline (KESTRAVO_PRINTER_TIMEOUT_MS
//   milliseconds, 10000 when unset or not a positive number) the write stops
//   with the printer status rule's code, 24 when it names nothing. This is
//   what a printer that is off line does: the driver takes no byte, and a
//   blocking write would wait forever.
// - The codes of the faults are those of classify_port_fault (port_faults.h);
//   on EIO and at the deadline a printer node's status is read with
//   LPGETSTATUS to tell paper out, off line and write fault apart.
// - The device stays open across faults, so that the error trap's retry goes
//   on with it. Except: when a FIFO's reader has gone (EPIPE, 68) the port
//   closes itself, so that the retry opens the FIFO again for a new reader.
//   The bytes that the old reader never took are still in the pipe at that
//   moment (FIONREAD tells how many): those of the cut-off write do not
//   count as accepted, so the retry sends them to the new reader; those of
//   earlier writes (earlier statements, already complete) are kept by the
//   port and sent to the new reader ahead of the next write.
// - A reader that goes away is EPIPE, a fault like any other: the program
//   ignores SIGPIPE from start-up, so the write does not end it.
//
// Errors: faults are results (the ErrorCode open() returns, WriteResult's
// fault), never exceptions.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "printer/port.h"

namespace kestravo {

std::unique_ptr<Port> make_device_port(std::string path, const PortSettings& settings);
std::unique_ptr<Port> make_file_port(std::string path, const PortSettings& settings);

}  // namespace kestravo
