// The few system calls that the device and file port make, behind one small
// interface, so that the port's logic can be tested against a fake driver
// (a USB printer whose transfers are confirmed later, or that goes away).
// The system's calls are the only implementation outside the tests.
//
// Errors: as the system calls they stand for: -1 (or a WaitResult) with
// errno set.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <string>
#include <string_view>

#include "base/fd_wait.h"

namespace kestravo {

class DeviceCalls {
 public:
  virtual ~DeviceCalls() = default;
  // open(2); the descriptor returned is a real one, which the port closes.
  virtual int open(const std::string& path, int flags, mode_t mode) = 0;
  virtual int fstat(int fd, struct stat& status) = 0;
  // stat(2) of the path, following links.
  virtual int stat(const std::string& path, struct stat& status) = 0;
  virtual ssize_t write(int fd, std::string_view bytes) = 0;
  // writev(2). By default the first piece that holds bytes goes through
  // write(), so that a fake driver sees every byte through one call.
  virtual ssize_t writev(int fd, const iovec* pieces, int count);
  // wait_for_fd (base/fd_wait.h).
  virtual WaitResult wait(int fd, short events, Clock::time_point deadline, short* revents) = 0;
  // An ioctl that reads one int: LPGETSTATUS, FIONREAD, TIOCOUTQ, TIOCSERGETLSR.
  virtual int ioctl_int(int fd, unsigned long request, int& value) = 0;
  // tcflush(fd, TCOFLUSH): a terminal's output not yet sent is dropped.
  virtual int flush_output(int fd);
};

// The system's own calls.
DeviceCalls& system_device_calls();

}  // namespace kestravo
