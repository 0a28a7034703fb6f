#include "preview/spooled_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestravo::preview {
namespace {

std::string temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// A file with no name in `folder`: O_TMPFILE where the file system has it,
// else a named one removed at once.
UniqueFd nameless_file(const std::string& folder, std::string* why) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string name = folder + "/kestravo-preview-XXXXXX";
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  fd.reset(::mkostemp(templ.data(), O_CLOEXEC));
  if (!fd) {
    *why = "cannot make a temporary file in " + folder + ": " + std::strerror(errno);
    return fd;
  }
  ::unlink(templ.data());
  return fd;
}

// Copies everything from `in` to `out`; the problem, or empty.
std::string copy_all(int in, int out, const std::string& folder) {
  std::vector<char> buffer(std::size_t{1} << 18);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        return "cannot keep it in a temporary file in " + folder + ": " +
               std::strerror(put < 0 ? errno : ENOSPC);
      }
      done += put;
    }
  }
}

}  // namespace

SeekableInput open_seekable_input(const std::string& path) {
  SeekableInput input;
  UniqueFd named(path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                             : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!named || ::fstat(named.get(), &input.source) != 0) {
    input.problem = std::strerror(errno);
    return input;
  }
  if (S_ISDIR(input.source.st_mode)) {
    input.problem = std::strerror(EISDIR);
    return input;
  }
  if (S_ISREG(input.source.st_mode) && ::lseek(named.get(), 0, SEEK_CUR) == 0) {
    input.fd = std::move(named);
    return input;
  }
  // A pipe, a FIFO, a terminal, or standard input not at its start: what is
  // there to read, kept where it can be read again.
  const std::string folder = temporary_folder();
  UniqueFd spool = nameless_file(folder, &input.problem);
  if (!spool) return input;
  input.problem = copy_all(named.get(), spool.get(), folder);
  if (input.problem.empty() && ::lseek(spool.get(), 0, SEEK_SET) != 0) {
    input.problem = std::strerror(errno);
  }
  if (input.problem.empty()) input.fd = std::move(spool);
  return input;
}

}  // namespace kestravo::preview
