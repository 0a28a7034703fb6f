// Which file systems answer a read from this machine's own storage, by the
// kind fstatfs(2) gives (the kernel's file-system magic numbers).
#pragma once

namespace kestravo {

// Whether a read of the open file `fd` may wait on something other than this
// machine's own disks (a network or FUSE file system, or one not known
// here); true when that cannot be told.
bool file_system_reads_can_hang(int fd);

}  // namespace kestravo
