// The printout as a descriptor that can be read twice: a regular file as it
// is, and anything else (standard input as `-`, a pipe, a FIFO, a terminal)
// copied first to a temporary file that has no name, so that memory stays
// small however long the printout is and nothing is left behind.
//
// Errors: returned as text, never thrown; the temporary file goes away with
// its descriptor whatever happens.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/unique_fd.h"

namespace kestravo::preview {

struct SeekableInput {
  UniqueFd fd;            // at offset 0; seekable
  struct stat source {};  // the file named, before any copy (for the same-file check)
  std::string problem;    // why it cannot be read; empty when fd is good
};

// Opens `path` ("-" for standard input) and copies it to a temporary file
// when it cannot be read twice. The temporary file is made in $TMPDIR, or
// /tmp when that is unset.
SeekableInput open_seekable_input(const std::string& path);

}  // namespace kestravo::preview
