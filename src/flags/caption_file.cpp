#include "flags/caption_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "base/error_code.h"
#include "base/fd_wait.h"
#include "base/report_text.h"
#include "console/terminal_charset.h"
#include "flags/file_error_codes.h"
#include "flags/file_thread.h"

namespace kestravo {

using std::chrono::milliseconds;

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

std::shared_ptr<FileRead> CaptionFile::finish_outstanding_read() {
  if (!outstanding_) return nullptr;
  if (!outstanding_->wait(Clock::now() + *read_deadline_)) raise(ErrorCode::kDiskNotReady);
  return std::exchange(outstanding_, nullptr);
}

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
  if (const std::optional<std::size_t> n = read_back_.find(offset, count, buffer)) return *n;
  // The read that an earlier deadline left outstanding is the one the retry
  // comes to next: its bytes are used once it is back.
  if (const std::shared_ptr<FileRead> earlier = finish_outstanding_read()) {
    if (earlier->file_number == file_number_ && earlier->offset == offset &&
        earlier->count == count) {
      if (earlier->result < 0) read_failed(earlier->error);
      const std::size_t n = earlier->take_result(buffer);
      read_back_.keep(offset, count, buffer, n);
      return n;
    }
  }
  std::shared_ptr<FileRead> request =
      FileRead::make(read_at_, fd_.get(), count, offset, file_number_);
  if (!request) raise(ErrorCode::kTooManyFiles);
  thread->post_read(request);
  if (!request->wait(Clock::now() + *read_deadline_)) {
    outstanding_ = std::move(request);
    raise(ErrorCode::kDiskNotReady);
  }
  if (request->result < 0) read_failed(request->error);
  const std::size_t n = request->take_result(buffer);
  read_back_.keep(offset, count, buffer, n);
  return n;
}

void CaptionFile::close() {
  if (!fd_) return;
  read_back_.clear();
  // Closed by the file thread when there is one, so that the program does
  // not wait for it: on a file system that does not answer, close(2) waits
  // too (FUSE asks it to flush), and nothing needs its result.
  std::shared_ptr<FileThread> thread = on_file_thread_ ? FileThread::get() : nullptr;
  if (!thread) {
    fd_.reset();
    return;
  }
  thread->post_close(fd_.release());
}

}  // namespace kestravo
