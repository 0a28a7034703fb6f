#include "flags/caption_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error_code.h"
#include "base/fd_wait.h"
#include "base/signals.h"
#include "console/terminal_charset.h"
#include "printer/report_text.h"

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

bool file_system_reads_can_hang(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return true;
  // The disk file systems: a read is answered by this machine's own
  // storage, and only a dying disk makes it wait. Overlays too, which in
  // practice stack local ones (a container's root). Every other kind (NFS,
  // SMB, FUSE, 9P, Ceph, or one not known here) may wait on another machine
  // or another program for ever.
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case EROFS_SUPER_MAGIC_V1:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case ISOFS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case 0x3153464a:  // JFS
    case 0x5346544e:  // NTFS
    case 0x2fc12fc1:  // ZFS
    case 0xca451a4e:  // bcachefs
      return false;
    default:
      return true;
  }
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
  std::shared_ptr<UniqueFd> done;  // an eventfd, written once the read is over
  std::unique_ptr<char[]> buffer;
  std::size_t count = 0;
  off_t offset = 0;
  std::uint64_t file_number = 0;  // which opening of a file it reads
  ssize_t result = -1;
  int error = 0;
  std::atomic<bool> finished{false};

  // Does the read on the thread that calls it (the file thread). That
  // thread lets go of the request before it tells the program, so that once
  // told, the program holds the request alone. When the program has let go
  // of it already (the read outlasted its deadline and the CaptionFile that
  // waited for it is gone), the request and its buffer are freed here. The
  // eventfd is closed by whichever side lets go of it last, which may be
  // this thread, after its write.
  static void run(std::shared_ptr<ReadRequest> request) {
    ssize_t n;
    do {
      n = request->read_at(request->fd.get(), request->buffer.get(), request->count,
                           request->offset);
    } while (n < 0 && errno == EINTR);
    request->error = n < 0 ? errno : 0;
    request->result = n;
    // Closed here, where waiting is harmless: on a file system that does not
    // answer, close(2) waits for it too.
    request->fd.reset();
    const std::shared_ptr<UniqueFd> done = request->done;
    request->finished.store(true, std::memory_order_release);
    request.reset();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(done->get(), &one, sizeof one);
  }
};

namespace {

// The thread that does the caption file's reads and closes, one at a time
// in the order given, so that the program never waits in one longer than it
// chooses to. One for the whole process, started at the first read of a file
// that needs it and idle between jobs; it holds nothing but its queue, and
// the process's end takes it, busy or not. A process without it stays
// single-threaded, which keeps every allocation and reference count on the
// printing path cheaper: a file on a local disk never starts it.
class FileThread {
 public:
  FileThread() { jobs_.reserve(8); }

  // The thread, started if need be; nullptr when no thread can be made.
  // Called from the program's own thread only.
  static std::shared_ptr<FileThread> get() {
    static std::shared_ptr<FileThread> the_thread;
    if (!the_thread) {
      auto thread = std::make_shared<FileThread>();
      if (run_detached([thread] { thread->loop(); })) the_thread = std::move(thread);
    }
    return the_thread;
  }

  // A read to do, or a descriptor to close.
  struct Job {
    std::shared_ptr<CaptionFile::ReadRequest> read;
    int close = -1;
  };

  void post(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  // Runs `work` on a detached thread with every signal blocked, so that
  // signals keep going to the program's one thread of control.
  static bool run_detached(std::function<void()> work) {
    try {
      start_thread(std::move(work)).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.erase(jobs_.begin());
      }
      if (job.read) CaptionFile::ReadRequest::run(std::move(job.read));
      UniqueFd(job.close).reset();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job> jobs_;  // guarded by mutex_; a handful at most
};

// Waits for the request until the deadline; true when it is over.
bool wait_for_request(const CaptionFile::ReadRequest& request, Clock::time_point deadline) {
  if (wait_for_fd(request.done->get(), POLLIN, deadline) == WaitResult::kTimedOut) return false;
  return request.finished.load(std::memory_order_acquire);
}

}  // namespace

CaptionFile::CaptionFile(milliseconds read_deadline)
    : CaptionFile([](int fd, void* buffer, size_t count,
                     off_t offset) { return ::pread(fd, buffer, count, offset); },
                  read_deadline) {}

CaptionFile::CaptionFile(ReadAt read_at, std::optional<milliseconds> read_deadline,
                         ReadsCanHang reads_can_hang)
    : read_at_(std::move(read_at)),
      read_deadline_(read_deadline),
      reads_can_hang_(std::move(reads_can_hang)) {}

CaptionFile::~CaptionFile() {
  close();
}

void CaptionFile::open_caption_file(std::string_view path) {
  close();
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    raise(ErrorCode::kBadFileNameOrNumber);
  }
  // In the bytes the user typed (the locale's character set).
  const std::string name = typed_path_bytes(path);
  // The cause of a failed open, for the line after the screen.
  const auto fail = [&](ErrorCode code, std::string_view reason) {
    problem_ = printable_for_report(name) + ": " + std::string(reason);
    raise(code);
  };
  // O_NONBLOCK so that opening a FIFO does not wait for a writer.
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    fail(open_failure_code(error, name), std::strerror(error));
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) fail(disk_fault_code(errno), std::strerror(errno));
  // Only a regular file is read: a directory, device, FIFO or socket is refused.
  if (S_ISDIR(info.st_mode)) fail(ErrorCode::kPathFileAccessError, std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) fail(ErrorCode::kPathFileAccessError, "not a regular file");
  problem_.clear();
  name_ = name;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  on_file_thread_ = read_deadline_ && reads_can_hang_(fd.get());
  ++file_number_;
  read_back_.clear();
  read_back_size_ = 0;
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
  if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(kCaptionPieceSize);
  CaptionFields fields =
      read_caption_fields(bytes, std::span<char>(piece_.get(), kCaptionPieceSize));
  lines_ = std::move(fields.lines);
  problem_.clear();
  close();
  caption_count_ = caption_count_of(lines_);
}

void CaptionFile::read_failed(int error) {
  // As a failed open says it, for the line after the screen.
  problem_ = printable_for_report(name_) + ": " + std::strerror(error);
  raise(disk_fault_code(error));
}

std::shared_ptr<CaptionFile::ReadRequest> CaptionFile::finish_outstanding_read() {
  if (!outstanding_) return nullptr;
  if (!wait_for_request(*outstanding_, Clock::now() + *read_deadline_)) {
    raise(ErrorCode::kDiskNotReady);
  }
  return std::exchange(outstanding_, nullptr);
}

namespace {

// The bytes of a read that is over (not failed), copied to `buffer`.
std::size_t take_result(const CaptionFile::ReadRequest& request, char* buffer) {
  const std::size_t n = std::min(static_cast<std::size_t>(request.result), request.count);
  std::memcpy(buffer, request.buffer.get(), n);
  return n;
}

}  // namespace

std::size_t CaptionFile::read_piece(char* buffer, std::size_t count, off_t offset) {
  std::shared_ptr<FileThread> thread = on_file_thread_ ? FileThread::get() : nullptr;
  if (!thread) {
    // A disk of this machine's, no deadline, or no thread to be had: read
    // here, for however long.
    ssize_t n;
    do {
      n = read_at_(fd_.get(), buffer, count, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) read_failed(errno);
    return std::min(static_cast<std::size_t>(n), count);
  }
  // A retry reads the file again from its first byte: the pieces already
  // brought back are given again at once.
  for (const ReadBack& piece : read_back_) {
    if (piece.offset == offset && piece.count == count) {
      return piece.bytes.copy(buffer, piece.bytes.size());
    }
  }
  // The read that an earlier deadline left outstanding is the one the retry
  // comes to next: its bytes are used once it is back.
  if (const std::shared_ptr<ReadRequest> earlier = finish_outstanding_read()) {
    if (earlier->file_number == file_number_ && earlier->offset == offset &&
        earlier->count == count) {
      if (earlier->result < 0) read_failed(earlier->error);
      const std::size_t n = take_result(*earlier, buffer);
      keep_read_back(offset, count, buffer, n);
      return n;
    }
  }
  auto request = std::make_shared<ReadRequest>();
  request->read_at = read_at_;
  request->fd.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  request->done = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  request->buffer.reset(new char[count]);
  request->count = count;
  request->offset = offset;
  request->file_number = file_number_;
  if (!request->fd || !*request->done) raise(ErrorCode::kTooManyFiles);
  thread->post({.read = request});
  if (!wait_for_request(*request, Clock::now() + *read_deadline_)) {
    outstanding_ = std::move(request);
    raise(ErrorCode::kDiskNotReady);
  }
  if (request->result < 0) read_failed(request->error);
  const std::size_t n = take_result(*request, buffer);
  keep_read_back(offset, count, buffer, n);
  return n;
}

void CaptionFile::keep_read_back(off_t offset, std::size_t count, const char* bytes,
                                 std::size_t n) {
  if (read_back_size_ + n > kReadBackLimit) return;
  read_back_.push_back({offset, count, std::string(bytes, n)});
  read_back_size_ += n;
}

void CaptionFile::close() {
  if (!fd_) return;
  std::vector<ReadBack>().swap(read_back_);
  read_back_size_ = 0;
  // Closed by the file thread when there is one, so that the program does
  // not wait for it: on a file system that does not answer, close(2) waits
  // too (FUSE asks it to flush), and nothing needs its result.
  std::shared_ptr<FileThread> thread = on_file_thread_ ? FileThread::get() : nullptr;
  if (!thread) {
    fd_.reset();
    return;
  }
  thread->post({.read = nullptr, .close = fd_.release()});
}

}  // namespace kestravo
