// The caption file's file thread and the reads it does: a read handed over
// as a FileRead, done on the thread, and told back through an eventfd that
// the program waits on with its own deadline.
//
// The protocol: the thread does the read, closes its duplicate descriptor
// (close(2) may wait too), lets go of the request, sets `finished` and then
// writes the eventfd. The program, woken by the eventfd within its deadline,
// sees `finished` and holds the request alone. A read that outlasts the
// deadline is left to the thread, which touches nothing but the request: the
// program may come back for it (the retry), or be gone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fd_wait.h"
#include "base/unique_fd.h"

namespace kestravo {

// How a file's bytes are read: pread(2) unless a test stands in for it.
using FileReadAt = std::function<ssize_t(int fd, void* buffer, size_t count, off_t offset)>;

// One read of the file, shared by the thread that does it and the program
// that waits for it. The thread owns what it touches through this: its own
// descriptor (a duplicate, so that closing the file or reusing its number
// changes nothing for it), the buffer and the read function; it touches
// nothing else, so that it may outlive the caption file and run while the
// program ends.
struct FileRead {
  FileReadAt read_at;
  UniqueFd fd;
  std::shared_ptr<UniqueFd> done;  // an eventfd, written once the read is over
  std::unique_ptr<char[]> buffer;
  std::size_t count = 0;
  off_t offset = 0;
  std::uint64_t file_number = 0;  // which opening of a file it reads
  ssize_t result = -1;
  int error = 0;
  std::atomic<bool> finished{false};

  // A read of `count` bytes at `offset` of the open file `fd`, with its own
  // duplicate of fd and its eventfd; nullptr when either descriptor cannot
  // be had.
  static std::shared_ptr<FileRead> make(const FileReadAt& read_at, int fd, std::size_t count,
                                        off_t offset, std::uint64_t file_number);

  // Does the read on the thread that calls it (the file thread). That
  // thread lets go of the request before it tells the program, so that once
  // told, the program holds the request alone. When the program has let go
  // of it already (the read outlasted its deadline and the caption file that
  // waited for it is gone), the request and its buffer are freed here. The
  // eventfd is closed by whichever side lets go of it last, which may be
  // this thread, after its write.
  static void run(std::shared_ptr<FileRead> request);

  // Waits for the read until the deadline; true when it is over.
  bool wait(Clock::time_point deadline) const;
  // The bytes of a read that is over (not failed), copied to `to`.
  std::size_t take_result(char* to) const;
};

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
  static std::shared_ptr<FileThread> get();

  void post_read(std::shared_ptr<FileRead> read);
  // The thread closes `fd`, which is its own from now on.
  void post_close(int fd);

 private:
  // A read to do, or a descriptor to close.
  struct Job {
    std::shared_ptr<FileRead> read;
    int close = -1;
  };
  void post(Job job);
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job> jobs_;  // guarded by mutex_; a handful at most
};

}  // namespace kestravo
