// Which ErrorCode a failed open or write of a printer target gives: a local
// one (classify_port_fault), and a network connection (code_for_errno).
//
// One pure function decides, from what the port learnt: the kind of target,
// the operation, the errno and, for a printer device, the status byte that
// the LPGETSTATUS ioctl read. The port does the system calls; this decides.
//
//   open fails (any errno)                        68 device unavailable
//   write ENOSPC on a character device            27 out of paper (the lp
//                                                    driver's paper out; /dev/full)
//   write ENOSPC, EDQUOT, EFBIG on a regular file 61 disk full (ENOSPC also on
//                                                    any other non-character target)
//   write EIO on a printer device                 the printer status rule, else 57
//   write ENODEV (USB printer off or unplugged)   24 device timeout (the port
//                                                    closes it and reopens it
//                                                    at the retry)
//   write EPIPE (the FIFO's reader went away)     68 device unavailable (the port
//                                                    keeps the pipe open)
//   no byte accepted within the deadline          the printer status rule, else 24
//   any other write errno                         57 device I/O error
//
// The printer status rule, on the status byte's bits (linux/lp.h): paper out
// (0x20) set gives 27; selected (0x10) clear gives 24; nFault (0x08, active
// low) clear gives 25. A status that names none of these, or none at all (the
// ioctl refused, or not a printer device), leaves the fallback code.
//
// A network connection's failed connect or send (code_for_errno):
//
//   ETIMEDOUT (the kernel gave up on the printer)  24 device timeout
//   refused, reset, aborted, not connected, EPIPE,
//   host or network unreachable or down, no such
//   address or family, EACCES, EPERM              68 device unavailable
//   any other errno                                57 device I/O error
//
// Errors: none; pure functions.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "base/error_code.h"

namespace kestravo {

enum class TargetKind {
  kPrinterDevice,  // the parallel (lp) or USB printer driver's character device
  kCharDevice,     // any other character device: a serial line, /dev/full
  kRegularFile,
  kFifo,
  kOther,  // a block device, a socket
};

enum class PortOperation {
  kOpen,
  kWrite,
  kDeadline,  // the write waited a whole deadline and no byte was accepted
};

// The kind of target that fstat describes.
TargetKind target_kind_of(const struct stat& status);

// Whether the target is a device: a printer device or any other character
// device (a block device is kOther, never printed to).
constexpr bool is_device(TargetKind kind) {
  return kind == TargetKind::kPrinterDevice || kind == TargetKind::kCharDevice;
}

// error_number is the errno of the failed call (unused for kDeadline);
// printer_status is what LPGETSTATUS read, when it was asked and answered.
ErrorCode classify_port_fault(TargetKind kind, PortOperation operation, int error_number,
                              std::optional<std::uint8_t> printer_status = std::nullopt);

// How a failed connect or send on a network connection is reported.
ErrorCode code_for_errno(int error_number);

}  // namespace kestravo
