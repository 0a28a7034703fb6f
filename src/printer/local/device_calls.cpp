/*
 * Forwards the port's device operations to the kernel with no state and no retries: a short count
 * or an errno such as EINTR reaches the write loop as it is. The base class supplies a one-piece
 * writev and the terminal flush; the system version replaces only the first.
 */
#include "printer/local/device_calls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kestravo {

namespace {

class SystemCalls final : public DeviceCalls {
 public:
  int open(const std::string& path, int flags, mode_t mode) override {
    return ::open(path.c_str(), flags, mode);
  }
  int fstat(int fd, struct stat& status) override { return ::fstat(fd, &status); }
  int stat(const std::string& path, struct stat& status) override {
    return ::stat(path.c_str(), &status);
  }
  ssize_t write(int fd, std::string_view bytes) override {
    return ::write(fd, bytes.data(), bytes.size());
  }
  ssize_t writev(int fd, const iovec* pieces, int count) override {
    // One piece goes by write(2), which the kernel takes a little faster.
    if (count == 1) return ::write(fd, pieces[0].iov_base, pieces[0].iov_len);
    // More than IOV_MAX pieces would fail with EINVAL; write_all caps the count.
    return ::writev(fd, pieces, count);
  }
  WaitResult wait(int fd, short events, Clock::time_point deadline, short* revents) override {
    return wait_for_fd(fd, events, deadline, revents);
  }
  int ioctl_int(int fd, unsigned long request, int& value) override {
    return ::ioctl(fd, request, &value);
  }
};

}  // namespace

int DeviceCalls::flush_output(int fd) {
  return ::tcflush(fd, TCOFLUSH);
}

// Pieces of 0, 5 and 7 bytes give one write of 5; the caller advances by the count returned and
// calls again for the 7.
ssize_t DeviceCalls::writev(int fd, const iovec* pieces, int count) {
  for (int i = 0; i < count; ++i) {
    if (pieces[i].iov_len > 0) {
      return write(
          fd, std::string_view(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len));
    }
  }
  // write_all would take 0 as no room yet, but it passes no empty pieces.
  return 0;
}

DeviceCalls& system_device_calls() {
  // Built on the first call and kept until exit, since each port holds a reference to it.
  static SystemCalls calls;
  return calls;
}

}  // namespace kestravo
