/*
 * Reduces a failed printer operation to one ErrorCode. Local targets are first sorted by file type
 * and device number, and that kind then decides how the errno or the printer's status byte is
 * read. Network faults go by errno alone. Nothing here keeps state or makes a system call, so the
 * caller gathers the inputs first.
 */
#include "printer/port_faults.h"

#include <linux/lp.h>
#include <linux/major.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace kestravo {

namespace {

// The USB printer driver's minors on the USB character major (usb/lp0 to lp15);
// other minors there belong to other USB drivers.
constexpr unsigned kUsbPrinterMinors = 16;

// The order of the tests sets the precedence. Status 0x20 has paper out set, selected clear and
// nFault low, so it meets all three conditions, and the first one reports out of paper.
ErrorCode printer_status_rule(std::optional<std::uint8_t> status, ErrorCode fallback) {
  if (!status) return fallback;
  if (*status & LP_POUTPA) return ErrorCode::kOutOfPaper;
  if (!(*status & LP_PSELECD)) return ErrorCode::kDeviceTimeout;  // off line
  if (!(*status & LP_PERRORP)) return ErrorCode::kDeviceFault;    // nFault is active low
  return fallback;
}

}  // namespace

TargetKind target_kind_of(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return TargetKind::kRegularFile;
  if (S_ISFIFO(status.st_mode)) return TargetKind::kFifo;
  if (S_ISCHR(status.st_mode)) {
    const unsigned major_number = major(status.st_rdev);
    // The major alone settles the parallel driver, but USB shares its major: 180:15 is a printer,
    // 180:96 a plain character device.
    if (major_number == LP_MAJOR ||
        (major_number == USB_CHAR_MAJOR && minor(status.st_rdev) < kUsbPrinterMinors)) {
      return TargetKind::kPrinterDevice;
    }
    return TargetKind::kCharDevice;
  }
  return TargetKind::kOther;
}

ErrorCode classify_port_fault(TargetKind kind, PortOperation operation, int error_number,
                              std::optional<std::uint8_t> printer_status) {
  // Open and deadline faults return from this switch, so the errno is looked at for writes alone.
  switch (operation) {
    case PortOperation::kOpen:
      // Missing, refused, busy or not a writable thing: the printer is not there.
      return ErrorCode::kDeviceUnavailable;
    case PortOperation::kDeadline:
      // A status byte counts for a printer device and is dropped for other kinds, which then get
      // the fallback.
      return printer_status_rule(kind == TargetKind::kPrinterDevice ? printer_status : std::nullopt,
                                 ErrorCode::kDeviceTimeout);
    case PortOperation::kWrite:
      break;
  }
  switch (error_number) {
    case ENOSPC:
      return is_device(kind) ? ErrorCode::kOutOfPaper : ErrorCode::kDiskFull;
    case EDQUOT:
    case EFBIG:
      return kind == TargetKind::kRegularFile ? ErrorCode::kDiskFull : ErrorCode::kDeviceIoError;
    case EIO:
      return printer_status_rule(kind == TargetKind::kPrinterDevice ? printer_status : std::nullopt,
                                 ErrorCode::kDeviceIoError);
    case ENODEV:
      return ErrorCode::kDeviceTimeout;
    case EPIPE:
      return ErrorCode::kDeviceUnavailable;
    default:
      return ErrorCode::kDeviceIoError;
  }
}

// There is no status byte to consult here, so EIO takes the default, device I/O error.
ErrorCode code_for_errno(int error_number) {
  switch (error_number) {
    case ETIMEDOUT:
      return ErrorCode::kDeviceTimeout;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EACCES:
    case EPERM:
      return ErrorCode::kDeviceUnavailable;
    default:
      return ErrorCode::kDeviceIoError;
  }
}

}  // namespace kestravo
