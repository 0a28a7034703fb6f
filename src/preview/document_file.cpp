#include "preview/document_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kestravo::preview {
namespace {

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
// there yet; the path itself when it is no link. Empty after too many links.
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

// The temporary document being written, for the signal handler to remove:
// the path is written while `unfinished_set` is 0, then the flag set.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int kMostSignal = 64;
char unfinished_path[PATH_MAX + 64];
volatile sig_atomic_t unfinished_set = 0;
// The handlers these replaced, called in turn.
struct sigaction previous[kMostSignal + 1];

extern "C" void remove_unfinished_document_and_end(int signal_number) {
  if (unfinished_set != 0) ::unlink(unfinished_path);
  // Reset to the default on entry: the handler before this one (the
  // pictures'), which raises the signal again, or the signal raised here,
  // ends the process as it would have without the handler.
  const struct sigaction& before = previous[signal_number];
  if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(signal_number);
  }
  ::raise(signal_number);
}

// The ending signals blocked for its lifetime, so that a temporary file and
// its record come into being (or go) together.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : kEndingSignals) sigaddset(&set, signal_number);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~EndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t saved_{};
};

}  // namespace

DocumentFile::~DocumentFile() {
  abandon();
}

std::string DocumentFile::open(const std::string& path) {
  abandon();
  const std::string target = link_target(path);
  if (target.empty()) return std::strerror(ELOOP);
  final_path_ = target;
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    file_ = std::fopen(target.c_str(), "wb");  // a device or a pipe, as it is
    return file_ == nullptr ? std::strerror(errno) : std::string();
  }
  std::string temp = folder_of(target) + "/." + name_of(target) + ".XXXXXX";
  int fd = -1;
  {
    const EndingSignalsBlocked blocked;
    fd = mkstemp(temp.data());
    if (fd < 0) return std::strerror(errno);
    temp_path_ = temp;
    unfinished_set = 0;
    if (temp.size() < sizeof unfinished_path) {
      std::memcpy(unfinished_path, temp.c_str(), temp.size() + 1);
      unfinished_set = 1;
    }
  }
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    const int error = errno;
    ::close(fd);
    abandon();
    return std::strerror(error);
  }
  return {};
}

std::string DocumentFile::finish() {
  if (file_ == nullptr) return "no document is open";
  int error = 0;
  if (std::fflush(file_) != 0 || std::ferror(file_)) error = errno;
  if (std::fclose(file_) != 0 && error == 0) error = errno;
  file_ = nullptr;
  if (error == 0 && !temp_path_.empty()) {
    if (std::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
      error = errno;
    } else {
      unfinished_set = 0;
      temp_path_.clear();
    }
  }
  abandon();
  return error != 0 ? std::strerror(error) : std::string();
}

void DocumentFile::abandon() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temp_path_.empty()) {
    const EndingSignalsBlocked blocked;
    ::unlink(temp_path_.c_str());
    unfinished_set = 0;
  }
  temp_path_.clear();
}

void remove_unfinished_document_on_signals() {
  for (const int signal_number : kEndingSignals) {
    struct sigaction old {};
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    previous[signal_number] = old;
    struct sigaction action {};
    action.sa_handler = remove_unfinished_document_and_end;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace kestravo::preview
