#include "preview/output/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/signals.h"

namespace kestravo::preview {
namespace {

constexpr std::size_t kBufferBytes = std::size_t{64} << 10;

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path a chain of symbolic links ends at, whether or not anything is
// there yet (a dangling link's target is where the file goes); the path
// itself when it is no link. Empty after too many links.
std::string link_target(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(target.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return target;
    link.resize(static_cast<std::size_t>(n));
    target = link.front() == '/' ? link : folder_of(target) + "/" + link;
  }
  return {};
}

// The temporary files being written, for the signal handler to remove: a
// slot's path is written while its flag is 0, then the flag set.
constexpr int kSlots = 4;
struct Unfinished {
  char path[PATH_MAX + 64];
  volatile sig_atomic_t set;
};
Unfinished unfinished[kSlots];

extern "C" void remove_unfinished_and_end(int signal_number) {
  for (Unfinished& file : unfinished) {
    if (file.set != 0) ::unlink(file.path);
  }
  // The handler was reset to the default on entry: the signal, raised
  // again, ends the process as it would have without the handler.
  ::raise(signal_number);
}

// The ending signals blocked for its lifetime, so that a temporary file and
// its record come into being (or go) together.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() {
    static const sigset_t kEnding = [] {
      sigset_t set;
      sigemptyset(&set);
      for (const int signal_number : ending_signals()) sigaddset(&set, signal_number);
      return set;
    }();
    pthread_sigmask(SIG_BLOCK, &kEnding, &saved_);
  }
  ~EndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t saved_{};
};

// A free slot holding `path`, or -1 when none is free or it is too long
// (the file is then made but not removed by a signal).
int record_unfinished(const std::string& path) {
  if (path.size() >= sizeof unfinished[0].path) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (unfinished[i].set == 0) {
      std::memcpy(unfinished[i].path, path.c_str(), path.size() + 1);
      unfinished[i].set = 1;
      return i;
    }
  }
  return -1;
}

// Makes a new file ".NAME.XXXXXX" beside `target`, its suffix random; the
// descriptor, or -1 with errno set.
int create_beside(const std::string& target, std::string* temp) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string stem = folder_of(target) + "/." + name_of(target) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
      bits = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15U + attempt;
    }
    *temp = stem;
    for (int i = 0; i < 6; ++i, bits /= sizeof kLetters - 1) {
      temp->push_back(kLetters[bits % (sizeof kLetters - 1)]);
    }
    const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

void FdWriter::write(const void* data, std::size_t size) {
  if (error_ != 0 || size == 0) return;
  const auto* bytes = static_cast<const std::byte*>(data);
  if (held_.size() + size <= kBufferBytes) {
    held_.insert(held_.end(), bytes, bytes + size);
    return;
  }
  flush();
  if (size < kBufferBytes) {
    held_.insert(held_.end(), bytes, bytes + size);
  } else {
    write_out(bytes, size);
  }
}

void FdWriter::write_out(const std::byte* data, std::size_t size) {
  if (!fd_) error_ = EBADF;
  while (error_ == 0 && size > 0) {
    const ssize_t n = ::write(fd_.get(), data, size);
    if (n < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string FdWriter::flush() {
  if (!held_.empty()) {
    write_out(held_.data(), held_.size());
    held_.clear();
  }
  return problem();
}

std::string FdWriter::close() {
  flush();
  if (fd_ && ::close(fd_.release()) != 0 && error_ == 0 && errno != EINTR) error_ = errno;
  return problem();
}

std::string FdWriter::problem() const {
  return error_ != 0 ? std::strerror(error_) : std::string();
}

void FdWriter::drop() {
  held_.clear();
  fd_.reset();
  error_ = 0;
}

AtomicFile::~AtomicFile() {
  abandon();
}

std::string AtomicFile::open(const std::string& path) {
  abandon();
  const std::string target = link_target(path);
  if (target.empty()) return std::strerror(ELOOP);
  final_path_ = target;
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    // A device or a pipe: written to as it is, never replaced or removed.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::strerror(errno);
    out_ = FdWriter(std::move(fd));
    return {};
  }
  std::string temp;
  const EndingSignalsBlocked blocked;
  UniqueFd fd(create_beside(target, &temp));
  if (!fd) return std::strerror(errno);
  temp_path_ = temp;
  slot_ = record_unfinished(temp);
  out_ = FdWriter(std::move(fd));
  return {};
}

std::string AtomicFile::finish() {
  if (!is_open()) return "no file is open";
  // A full disk may only show when the last bytes are written.
  std::string problem = out_.close();
  if (problem.empty() && !temp_path_.empty()) {
    if (std::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
      problem = std::strerror(errno);
    } else {
      // Forgotten only once it is in place: a signal in between finds
      // nothing left to remove.
      if (slot_ >= 0) unfinished[slot_].set = 0;
      slot_ = -1;
      temp_path_.clear();
    }
  }
  abandon();
  return problem;
}

void AtomicFile::abandon() {
  out_.drop();
  // Only the temporary file this one made is ever removed.
  if (!temp_path_.empty()) {
    const EndingSignalsBlocked blocked;
    ::unlink(temp_path_.c_str());
    if (slot_ >= 0) unfinished[slot_].set = 0;
  }
  slot_ = -1;
  temp_path_.clear();
}

void remove_unfinished_files_on_signals() {
  for (const int signal_number : ending_signals()) {
    struct sigaction old {};
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_unfinished_and_end;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace kestravo::preview
