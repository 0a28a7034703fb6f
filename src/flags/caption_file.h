// The caption file: up to seven lines of text printed under the large flag.
// A small text file of eight fields (a number, read and discarded, then
// caption lines 1 to 7), separated by commas or line ends, the lines usually
// in double quotes; the field rules are in caption_fields.h. This is the
// file's opening, reading and closing.
//
// Reading is streamed: the fields are taken as the bytes arrive and the
// reading stops after the eighth field, so that a file of any size is read
// and only its caption lines are held. A file on this machine's own disks
// (ext4, XFS, Btrfs, tmpfs and the like, as fstatfs(2) tells) is read
// directly. On any other file system (NFS, SMB, FUSE, ...) the reads are
// done, one at a time, by a thread of their own (one for the process), and
// each is waited for until a deadline (10 s, or KESTRAVO_CAPTION_TIMEOUT_MS
// milliseconds, as the program's settings say), so that a file system that never answers (a hung
// network mount) gives "disk not ready" instead of a program that no key ends. A read stuck in the
// kernel is left to that thread, which touches only what the read gives it (its own duplicate
// descriptor, its buffer) and its queue, no global state; a retry waits for the same read again, so
// at most one is ever outstanding, and the process's end takes the thread with it. The retry reads
// the file from its start: the pieces already brought back (up to 16 MB) are given again at once,
// and the outstanding read's bytes are used once they come, so on a slow mount whose every read
// outlasts the deadline each ENTER gets one piece (64 KiB) further. That thread
// closes the file too, since a close waits for the file system as well.
// The thread and its reads are in file_thread.h, the pieces kept for the
// retry in read_back_cache.h, the file systems read directly in
// local_file_systems.h and the codes of failing calls in file_error_codes.h.
//
// Errors: every failure throws StepFailure. Opening: 52 for an empty path or
// one holding a NUL byte, 64 for a name too long, 53 for a missing file (and
// any failure not listed here), 76 for a missing directory part, 75 for
// refused access or anything that is not a regular file, 70 for a lease held
// by another program, 67 for too many open files, 57 for a disk fault (71
// and 72 for a missing or unrecognised medium). Reading: 62 when the file
// ends before one of the eight fields has begun, 6 for a number field outside
// -32768..32767, 57 for a disk fault, 71 for a read that has not come back
// by the deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "base/unique_fd.h"
#include "flags/caption_fields.h"
#include "flags/file_thread.h"
#include "flags/local_file_systems.h"
#include "flags/read_back_cache.h"

namespace kestravo {

class CaptionFile {
 public:
  // How the file's bytes are read: pread(2) unless a test stands in for it.
  // It is called on the reading thread.
  using ReadAt = FileReadAt;
  // Whether the reads of an open file go to the thread, under the deadline.
  using ReadsCanHang = std::function<bool(int fd)>;

  // pread(2), and the deadline that one read may take (the settings'
  // caption_read_deadline).
  explicit CaptionFile(std::chrono::milliseconds read_deadline = kDefaultCaptionReadDeadline);
  // Without a deadline (nullopt), or for a file that reads_can_hang says
  // false of, the reads are done on the calling thread and waited for
  // however long they take.
  explicit CaptionFile(
      ReadAt read_at,
      std::optional<std::chrono::milliseconds> read_deadline = kDefaultCaptionReadDeadline,
      ReadsCanHang reads_can_hang = file_system_reads_can_hang);
  ~CaptionFile();
  CaptionFile(const CaptionFile&) = delete;
  CaptionFile& operator=(const CaptionFile&) = delete;

  // Opens the file named by the path as typed (CP437 text) for reading.
  void open_caption_file(std::string_view path);
  // Reads the eight fields from the file's beginning, up to the end of the
  // eighth field (or the first 0x1A, or the physical end); on success the
  // file is closed and caption_count set. A failed read leaves the lines as
  // they were and the file open, so that a retry reads it again from the
  // start.
  void read_caption_file();
  // Closes the file if it is open. Never fails.
  void close();

  bool is_open() const { return static_cast<bool>(fd_); }
  const CaptionLines& lines() const { return lines_; }
  // The lines moved out, for the one who prints them; lines() is empty after.
  CaptionLines take_lines() { return std::exchange(lines_, {}); }
  // 0 until a file has been read, then 1 to 7.
  std::int16_t caption_count() const { return caption_count_; }
  // Why the last open or read failed, as the line after the screen says it
  // ("PATH: Is a directory", "PATH: Input/output error"); empty when it did
  // not, or once one succeeded. A read past its deadline leaves it as it was.
  const std::string& final_problem() const { return problem_; }

 private:
  // Reads up to `count` bytes at `offset` into `buffer`, waiting at most the
  // deadline; returns how many (0 at the end). Raises the fault's ErrorCode.
  std::size_t read_piece(char* buffer, std::size_t count, off_t offset);
  // Waits for a read left outstanding by an earlier deadline, until the
  // deadline, and hands it over (nullptr when there is none); raises 71 when
  // it is still not back.
  std::shared_ptr<FileRead> finish_outstanding_read();
  // A read's fault (errno): the line after the screen names it, and its
  // ErrorCode is raised.
  [[noreturn]] void read_failed(int error);

  ReadAt read_at_;
  std::optional<std::chrono::milliseconds> read_deadline_;
  ReadsCanHang reads_can_hang_;
  UniqueFd fd_;
  // The open file's reads and close go to the file thread.
  bool on_file_thread_ = false;
  // Counts the openings, so that a read outstanding from an earlier file is
  // never taken for one of this file's.
  std::uint64_t file_number_ = 0;
  std::shared_ptr<FileRead> outstanding_;
  // Of this opening, the pieces that the file thread brought back, for the
  // retry (read_back_cache.h).
  ReadBackCache read_back_;
  // Where the file's bytes are read to: taken at the first read and kept, so
  // that giving it back does not shrink the heap (a brk(2) between ENTER and
  // the first printer byte) and the next file's read finds it.
  std::unique_ptr<char[]> piece_;
  CaptionLines lines_;
  std::int16_t caption_count_ = 0;
  std::string name_;  // the open file's path, as the file system has it
  std::string problem_;
};

}  // namespace kestravo
