#include "flags/caption_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error_code.h"
#include "base/fd_wait.h"
#include "console/cp437.h"

namespace kestravo {

using std::chrono::milliseconds;

namespace {

// The ErrorCode of a failing read or a device fault at the open.
ErrorCode disk_fault_code(int error) {
  switch (error) {
    case ENOMEDIUM:
      return ErrorCode::kDiskNotReady;
    case EMEDIUMTYPE:
      return ErrorCode::kDiskMediaError;
    default:
      return ErrorCode::kDeviceIoError;
  }
}

// The directory part of a path: everything before its last slash, "/" for
// a file in the root, "." for a bare name.
std::string directory_part(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

ErrorCode open_failure_code(int error, const std::string& path) {
  switch (error) {
    case ENOENT: {
      struct stat info;
      if (::stat(directory_part(path).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return ErrorCode::kPathNotFound;
      }
      return ErrorCode::kFileNotFound;
    }
    case ENOTDIR:
      return ErrorCode::kPathNotFound;
    case ENAMETOOLONG:
      return ErrorCode::kBadFileName;
    case EACCES:
    case EPERM:
    case ENXIO:  // a socket, or a device node without its device
    case ENODEV:
      return ErrorCode::kPathFileAccessError;
    case EAGAIN:  // a lease held by another program
      return ErrorCode::kPermissionDenied;
    case EMFILE:
    case ENFILE:
      return ErrorCode::kTooManyFiles;
    case EIO:
    case ENOMEDIUM:
    case EMEDIUMTYPE:
      return disk_fault_code(error);
    default:
      return ErrorCode::kFileNotFound;
  }
}

}  // namespace

milliseconds caption_read_deadline_from_environment() {
  const char* value = std::getenv("KESTRAVO_CAPTION_TIMEOUT_MS");
  if (value == nullptr || *value < '0' || *value > '9') return CaptionFile::kDefaultReadDeadline;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value, &end, 10);
  if (*end != '\0' || parsed <= 0 || errno == ERANGE || parsed > INT_MAX) {
    return CaptionFile::kDefaultReadDeadline;
  }
  return milliseconds(parsed);
}

// One read of the file, shared by the thread that does it and the program
// that waits for it. The thread owns what it touches through this: its own
// descriptor (a duplicate, so that closing the file or reusing its number
// changes nothing for it), the buffer and the ReadAt; it touches nothing
// else, so that it may outlive the CaptionFile and run while the program
// ends.
struct CaptionFile::ReadRequest {
  ReadAt read_at;
  UniqueFd fd;
  UniqueFd done;  // an eventfd, written once the read is over
  std::vector<char> buffer;
  off_t offset = 0;
  ssize_t result = -1;
  int error = 0;
  std::atomic<bool> finished{false};

  void run() {
    ssize_t n;
    do {
      n = read_at(fd.get(), buffer.data(), buffer.size(), offset);
    } while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    result = n;
    // Closed here, where waiting is harmless: on a file system that does not
    // answer, close(2) waits for it too.
    fd.reset();
    finished.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(done.get(), &one, sizeof one);
  }
};

namespace {

// Runs `work` on a detached thread with every signal blocked, so that
// signals keep going to the program's one thread of control. False when no
// thread can be made.
bool run_detached(std::function<void()> work) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

// Closes the descriptor without waiting for the close: on a file system that
// does not answer, close(2) waits too (FUSE asks it to flush), and nothing
// needs its result. The descriptor's number is free at once either way.
void close_without_waiting(UniqueFd fd) {
  if (!fd) return;
  auto owned = std::make_shared<UniqueFd>(std::move(fd));
  if (!run_detached([owned] { owned->reset(); })) owned->reset();
}

// Waits for the request until the deadline; true when it is over.
bool wait_for_request(const CaptionFile::ReadRequest& request, Clock::time_point deadline) {
  if (wait_for_fd(request.done.get(), POLLIN, deadline) == WaitResult::kTimedOut) return false;
  return request.finished.load(std::memory_order_acquire);
}

}  // namespace

CaptionFile::CaptionFile()
    : CaptionFile([](int fd, void* buffer, size_t count,
                     off_t offset) { return ::pread(fd, buffer, count, offset); },
                  caption_read_deadline_from_environment()) {}

CaptionFile::CaptionFile(ReadAt read_at, milliseconds read_deadline)
    : read_at_(std::move(read_at)), read_deadline_(read_deadline) {}

CaptionFile::~CaptionFile() {
  close();
}

void CaptionFile::open_caption_file(std::string_view path) {
  close();
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    raise(ErrorCode::kBadFileNameOrNumber);
  }
  const std::string name = cp437_text_to_utf8(path);
  // O_NONBLOCK so that opening a FIFO does not wait for a writer.
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) raise(open_failure_code(errno, name));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) raise(disk_fault_code(errno));
  // Only a regular file is read: a directory, device, FIFO or socket is refused.
  if (!S_ISREG(info.st_mode)) raise(ErrorCode::kPathFileAccessError);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  fd_ = std::move(fd);
}

void CaptionFile::read_caption_file() {
  if (!fd_) raise(ErrorCode::kBadFileNameOrNumber);
  // The file's bytes in order from the first: a read repeated after a fault
  // sees the same bytes as one that never failed.
  class FileBytes final : public CaptionBytes {
   public:
    explicit FileBytes(CaptionFile& file) : file_(file) {}
    std::size_t read(std::span<char> buffer) override {
      const std::size_t n = file_.read_piece(buffer.data(), buffer.size(), offset_);
      offset_ += static_cast<off_t>(n);
      return n;
    }

   private:
    CaptionFile& file_;
    off_t offset_ = 0;
  };
  FileBytes bytes(*this);
  const CaptionFields fields = read_caption_fields(bytes);
  lines_ = fields.lines;
  close();
  caption_count_ = caption_count_of(lines_);
}

void CaptionFile::finish_outstanding_read() {
  if (!outstanding_) return;
  if (!wait_for_request(*outstanding_, Clock::now() + read_deadline_)) {
    raise(ErrorCode::kDiskNotReady);
  }
  outstanding_.reset();  // its bytes are not used: the retry reads them again
}

std::size_t CaptionFile::read_piece(char* buffer, std::size_t count, off_t offset) {
  finish_outstanding_read();
  auto request = std::make_shared<ReadRequest>();
  request->read_at = read_at_;
  request->fd.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  request->done.reset(::eventfd(0, EFD_CLOEXEC));
  request->buffer.resize(count);
  request->offset = offset;
  if (!request->fd || !request->done) raise(ErrorCode::kTooManyFiles);
  if (!run_detached([request] { request->run(); })) {
    // No thread to be had: read here, without a deadline.
    request->run();
  } else if (!wait_for_request(*request, Clock::now() + read_deadline_)) {
    outstanding_ = std::move(request);
    raise(ErrorCode::kDiskNotReady);
  }
  if (request->result < 0) raise(disk_fault_code(request->error));
  const auto n = static_cast<std::size_t>(request->result);
  std::memcpy(buffer, request->buffer.data(), std::min(n, count));
  return std::min(n, count);
}

void CaptionFile::close() {
  close_without_waiting(std::move(fd_));
}

}  // namespace kestravo
