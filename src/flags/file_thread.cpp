/*
 * Moves reads and closes that may block onto one worker thread, fed by a mutex-guarded queue. A
 * caller builds a request with make, queues it with post_read, waits on its eventfd, and copies
 * the bytes out once wait returns true and error is 0. A wait that times out cancels nothing, so
 * the same request can be waited on again.
 */
#include "flags/file_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/signals.h"

namespace kestravo {

std::shared_ptr<FileRead> FileRead::make(const FileReadAt& read_at, int fd, std::size_t count,
                                         off_t offset, std::uint64_t file_number) {
  auto request = std::make_shared<FileRead>();
  request->read_at = read_at;
  request->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  request->done = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  request->buffer.reset(new char[count]);
  request->count = count;
  request->offset = offset;
  request->file_number = file_number;
  if (!request->fd || !*request->done) return nullptr;
  return request;
}

void FileRead::run(std::shared_ptr<FileRead> request) {
  ssize_t n;
  do {
    n = request->read_at(request->fd.get(), request->buffer.get(), request->count, request->offset);
  } while (n < 0 && errno == EINTR);
  // Saved before the descriptor is closed below, since close may overwrite errno.
  request->error = n < 0 ? errno : 0;
  request->result = n;
  // Closed here, where waiting is harmless: on a file system that does not
  // answer, close(2) waits for it too.
  request->fd.reset();
  // This copy keeps the eventfd alive for the write, as the reset below may free the request.
  const std::shared_ptr<UniqueFd> done = request->done;
  // Pairs with the acquire load in wait(), so a caller that sees true also sees result, error and
  // the buffer's bytes.
  request->finished.store(true, std::memory_order_release);
  request.reset();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(done->get(), &one, sizeof one);
}

bool FileRead::wait(Clock::time_point deadline) const {
  if (wait_for_fd(done->get(), POLLIN, deadline) == WaitResult::kTimedOut) return false;
  return finished.load(std::memory_order_acquire);
}

std::size_t FileRead::take_result(char* to) const {
  // Needs a result of 0 or more: -1 would convert to the largest size_t, and min would then pick
  // the whole count.
  const std::size_t n = std::min(static_cast<std::size_t>(result), count);
  std::memcpy(to, buffer.get(), n);
  return n;
}

namespace {

// Runs `work` on a detached thread with every signal blocked, so that
// signals keep going to the program's one thread of control.
bool run_detached(std::function<void()> work) {
  try {
    start_thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<FileThread> FileThread::get() {
  static std::shared_ptr<FileThread> the_thread;
  if (!the_thread) {
    auto thread = std::make_shared<FileThread>();
    // Stored only after a successful start, so a failure leaves it null and the next call tries
    // again.
    if (run_detached([thread] { thread->loop(); })) the_thread = std::move(thread);
  }
  return the_thread;
}

void FileThread::post_read(std::shared_ptr<FileRead> read) {
  post({.read = std::move(read)});
}

void FileThread::post_close(int fd) {
  post({.read = nullptr, .close = fd});
}

void FileThread::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void FileThread::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // The predicate covers a job posted before the wait began, as well as spurious wakeups.
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
    }
    // Done with the mutex released, so a slow read does not hold up post().
    if (job.read) FileRead::run(std::move(job.read));
    UniqueFd(job.close).reset();
  }
}

}  // namespace kestravo
