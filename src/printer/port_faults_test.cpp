/*
 * Checks the three fault functions against tables of inputs and expected results, without opening
 * a device or a socket. Status bytes, errno values and device numbers are made up in memory, which
 * lets rare faults such as paper out be tested on a machine that has no printer. Each test walks
 * its own table and shares nothing with the others but the status constants and short aliases.
 */
#include "printer/port_faults.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

namespace kestravo {
namespace {

using K = TargetKind;
using Op = PortOperation;

// Status bytes as LPGETSTATUS reads them: bit 5 paper out, bit 4 selected,
// bit 3 nFault (active low).
constexpr std::uint8_t kReady = 0x10 | 0x08;       // selected, no fault
// 0x20 | 0x18 = 0x38: selected and without a fault, so the paper bit is the sole reason for the
// expected code.
constexpr std::uint8_t kPaperOut = 0x20 | kReady;  // paper out wins over the rest
// nFault is high here, so the clear selected bit alone must lead to the timeout code.
constexpr std::uint8_t kOffLine = 0x08;            // not selected
// The selected bit is set so that the rule gets past its off line test and reaches nFault.
constexpr std::uint8_t kFault = 0x10;              // selected, nFault low
// Meets all three conditions of the status rule at once, so a change in the order of its tests
// would make the row using it fail.
constexpr std::uint8_t kPaperOutOffLine = 0x20;    // paper out, not selected, fault

// Rows that differ in one input show what that input decides: ENOSPC gives out of paper on a
// device but disk full on a file, and EIO with kPaperOut gives out of paper on a printer but an
// I/O error on a serial line.
TEST(ClassifyPortFault, Table) {
  struct {
    const char* name;
    TargetKind kind;
    PortOperation operation;
    // Deadline rows hold 0, because that operation is decided without an errno.
    int error_number;
    // Rows with {} leave this empty, as when the ioctl was refused or not asked. That differs from
    // a status byte of 0, which would read as off line.
    std::optional<std::uint8_t> status;
    ErrorCode expected;
  } cases[] = {
      // Any failed open: the printer is not there.
      {"open ENOENT", K::kOther, Op::kOpen, ENOENT, {}, ErrorCode::kDeviceUnavailable},
      {"open ENOTDIR", K::kOther, Op::kOpen, ENOTDIR, {}, ErrorCode::kDeviceUnavailable},
      {"open EISDIR", K::kOther, Op::kOpen, EISDIR, {}, ErrorCode::kDeviceUnavailable},
      {"open EACCES", K::kOther, Op::kOpen, EACCES, {}, ErrorCode::kDeviceUnavailable},
      {"open EPERM", K::kOther, Op::kOpen, EPERM, {}, ErrorCode::kDeviceUnavailable},
      {"open EROFS", K::kOther, Op::kOpen, EROFS, {}, ErrorCode::kDeviceUnavailable},
      {"open ELOOP", K::kOther, Op::kOpen, ELOOP, {}, ErrorCode::kDeviceUnavailable},
      {"open ENXIO (FIFO without reader)",
       K::kFifo,
       Op::kOpen,
       ENXIO,
       {},
       ErrorCode::kDeviceUnavailable},
      {"open ENODEV", K::kOther, Op::kOpen, ENODEV, {}, ErrorCode::kDeviceUnavailable},
      {"open EBUSY", K::kPrinterDevice, Op::kOpen, EBUSY, {}, ErrorCode::kDeviceUnavailable},
      // ENOSPC: paper out on a character device, a full disk elsewhere.
      {"ENOSPC printer", K::kPrinterDevice, Op::kWrite, ENOSPC, {}, ErrorCode::kOutOfPaper},
      {"ENOSPC /dev/full", K::kCharDevice, Op::kWrite, ENOSPC, {}, ErrorCode::kOutOfPaper},
      {"ENOSPC file", K::kRegularFile, Op::kWrite, ENOSPC, {}, ErrorCode::kDiskFull},
      {"EDQUOT file", K::kRegularFile, Op::kWrite, EDQUOT, {}, ErrorCode::kDiskFull},
      {"EFBIG file", K::kRegularFile, Op::kWrite, EFBIG, {}, ErrorCode::kDiskFull},
      {"EFBIG device", K::kCharDevice, Op::kWrite, EFBIG, {}, ErrorCode::kDeviceIoError},
      // EIO on a printer: its status tells why.
      {"EIO paper out", K::kPrinterDevice, Op::kWrite, EIO, kPaperOut, ErrorCode::kOutOfPaper},
      {"EIO paper out, off line, fault", K::kPrinterDevice, Op::kWrite, EIO, kPaperOutOffLine,
       ErrorCode::kOutOfPaper},
      {"EIO off line", K::kPrinterDevice, Op::kWrite, EIO, kOffLine, ErrorCode::kDeviceTimeout},
      {"EIO fault", K::kPrinterDevice, Op::kWrite, EIO, kFault, ErrorCode::kDeviceFault},
      {"EIO status names nothing", K::kPrinterDevice, Op::kWrite, EIO, kReady,
       ErrorCode::kDeviceIoError},
      {"EIO status refused", K::kPrinterDevice, Op::kWrite, EIO, {}, ErrorCode::kDeviceIoError},
      {"EIO serial line", K::kCharDevice, Op::kWrite, EIO, {}, ErrorCode::kDeviceIoError},
      {"EIO serial line, a status is not a printer's", K::kCharDevice, Op::kWrite, EIO, kPaperOut,
       ErrorCode::kDeviceIoError},
      // Nothing accepted within the deadline.
      {"deadline paper out", K::kPrinterDevice, Op::kDeadline, 0, kPaperOut,
       ErrorCode::kOutOfPaper},
      {"deadline fault", K::kPrinterDevice, Op::kDeadline, 0, kFault, ErrorCode::kDeviceFault},
      {"deadline status names nothing", K::kPrinterDevice, Op::kDeadline, 0, kReady,
       ErrorCode::kDeviceTimeout},
      {"deadline status refused",
       K::kPrinterDevice,
       Op::kDeadline,
       0,
       {},
       ErrorCode::kDeviceTimeout},
      {"deadline FIFO", K::kFifo, Op::kDeadline, 0, {}, ErrorCode::kDeviceTimeout},
      // The rest.
      {"ENODEV USB printer gone",
       K::kPrinterDevice,
       Op::kWrite,
       ENODEV,
       {},
       ErrorCode::kDeviceTimeout},
      {"EPIPE reader gone", K::kFifo, Op::kWrite, EPIPE, {}, ErrorCode::kDeviceUnavailable},
      {"EBADF", K::kRegularFile, Op::kWrite, EBADF, {}, ErrorCode::kDeviceIoError},
      {"EINVAL", K::kPrinterDevice, Op::kWrite, EINVAL, {}, ErrorCode::kDeviceIoError},
  };
  for (const auto& row : cases) {
    // The rows share one EXPECT_EQ line, so the trace is what tells which row failed. EXPECT_EQ
    // lets the loop go on, and one run shows every failing row.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(classify_port_fault(row.kind, row.operation, row.error_number, row.status),
              row.expected);
  }
}

// USB minors 15 and 96 fall on either side of the limit of 16. The block device carries the lp
// major 6 and must still be kOther, which proves that the file type is tested before the major.
TEST(TargetKindOf, PrinterNodesByDriverMajor) {
  struct {
    const char* name;
    mode_t type;
    // Written as plain numbers instead of the kernel header's names, so the test does not lean on
    // the constants that the code under test uses. Types without a device number have 0 here.
    unsigned major_number, minor_number;
    TargetKind expected;
  } cases[] = {
      {"parallel lp0", S_IFCHR, 6, 0, K::kPrinterDevice},
      {"usb/lp0", S_IFCHR, 180, 0, K::kPrinterDevice},
      {"usb/lp15", S_IFCHR, 180, 15, K::kPrinterDevice},
      {"another USB driver's minor", S_IFCHR, 180, 96, K::kCharDevice},
      {"ttyS0", S_IFCHR, 4, 64, K::kCharDevice},
      {"/dev/full", S_IFCHR, 1, 7, K::kCharDevice},
      {"block device with the lp major", S_IFBLK, 6, 0, K::kOther},
      {"regular file", S_IFREG, 0, 0, K::kRegularFile},
      {"FIFO", S_IFIFO, 0, 0, K::kFifo},
      {"socket", S_IFSOCK, 0, 0, K::kOther},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    struct stat status;
    // Clears the fields that the row does not set, so no indeterminate stack bytes are left in the
    // structure.
    std::memset(&status, 0, sizeof status);
    // Permission bits are mixed in as in a real st_mode. Code that compared the whole field with
    // S_IFCHR, without masking, would fail here.
    status.st_mode = row.type | 0660;
    // makedev packs the pair into the form that major() and minor() take apart again in
    // target_kind_of.
    status.st_rdev = makedev(row.major_number, row.minor_number);
    EXPECT_EQ(target_kind_of(status), row.expected);
  }
}

// ENOBUFS and EIO stand for the default branch; the other rows name errnos that have a case of
// their own.
TEST(CodeForErrno, NetworkFaults) {
  struct {
    int error_number;
    ErrorCode expected;
  } cases[] = {
      {ETIMEDOUT, ErrorCode::kDeviceTimeout},
      {ECONNREFUSED, ErrorCode::kDeviceUnavailable},
      {ECONNRESET, ErrorCode::kDeviceUnavailable},
      {EPIPE, ErrorCode::kDeviceUnavailable},
      {EHOSTUNREACH, ErrorCode::kDeviceUnavailable},
      {ENETDOWN, ErrorCode::kDeviceUnavailable},
      {EACCES, ErrorCode::kDeviceUnavailable},
      {ENOBUFS, ErrorCode::kDeviceIoError},
      {EIO, ErrorCode::kDeviceIoError},
  };
  for (const auto& row : cases) {
    // These rows have no name, so the system's text for the errno identifies the failing one.
    SCOPED_TRACE(std::strerror(row.error_number));
    EXPECT_EQ(code_for_errno(row.error_number), row.expected);
  }
}

}  // namespace
}  // namespace kestravo
