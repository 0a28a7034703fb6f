#include "flags/local_file_systems.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace kestravo {

bool file_system_reads_can_hang(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return true;
  // The disk file systems: a read is answered by this machine's own
  // storage, and only a dying disk makes it wait. Overlays too, which in
  // practice stack local ones (a container's root). Every other kind (NFS,
  // SMB, FUSE, 9P, Ceph, or one not known here) may wait on another machine
  // or another program for ever.
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case EROFS_SUPER_MAGIC_V1:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case ISOFS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case 0x3153464a:  // JFS
    case 0x5346544e:  // NTFS
    case 0x2fc12fc1:  // ZFS
    case 0xca451a4e:  // bcachefs
      return false;
    default:
      return true;
  }
}

}  // namespace kestravo
