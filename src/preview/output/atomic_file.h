// An output file that appears whole or not at all: written to a temporary
// file beside its path and renamed into place once it is complete, so that
// a failed run leaves no half file and never removes anything it did not
// make. The temporary file is made with mode 0666 less the process's umask,
// as open(2) makes a file.
//
// A path that names something other than a regular file (a device, a pipe)
// is written to directly and never replaced or removed. A path that is a
// symbolic link is followed: the link stays, and a link to nothing yet gets
// its target written. A folder is refused.
//
// A process ended by a signal (any whose default action ends it, as
// base/signals.h lists them) leaves no temporary file behind once
// remove_unfinished_files_on_signals() has been called, and still ends by
// that signal.
//
// Errors: returned as a message (empty on success), never thrown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace kestravo::preview {

// Writes to a descriptor through a buffer; the first error is kept and the
// writes after it are dropped.
class FdWriter {
 public:
  FdWriter() = default;
  explicit FdWriter(UniqueFd fd) : fd_(std::move(fd)) {}

  bool is_open() const { return static_cast<bool>(fd_); }
  void write(const void* data, std::size_t size);
  void write(std::string_view text) { write(text.data(), text.size()); }
  // Writes out what the buffer holds; the first error so far, if any.
  std::string flush();
  // Flushes and closes the descriptor; the first error, if any.
  std::string close();
  // The first error so far (empty when there was none).
  std::string problem() const;
  // Closes the descriptor without writing what is held.
  void drop();

 private:
  void write_out(const std::byte* data, std::size_t size);
  UniqueFd fd_;
  std::vector<std::byte> held_;
  int error_ = 0;
};

class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();  // abandons a file that was not finished
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  std::string open(const std::string& path);
  bool is_open() const { return out_.is_open(); }
  // Where the file's bytes go, while it is open.
  FdWriter& out() { return out_; }
  // Writes out the last bytes and puts the file in place.
  std::string finish();
  // Closes the file and removes the temporary one, if one was made.
  void abandon();

 private:
  FdWriter out_;
  std::string final_path_;
  std::string temp_path_;  // empty when the file is written in place
  int slot_ = -1;          // its record for the signal handler
};

// Installs the handlers that remove the temporary files of unfinished output
// files when an ending signal comes, then end the process by that signal.
// For a program's main; signals already ignored stay ignored.
void remove_unfinished_files_on_signals();

}  // namespace kestravo::preview
