#include "flags/file_error_codes.h"

#include <sys/stat.h>

#include <cerrno>

namespace kestravo {
namespace {

// The directory part of a path: everything before its last slash, "/" for
// a file in the root, "." for a bare name.
std::string directory_part(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

ErrorCode disk_fault_code(int error) {
  switch (error) {
    case ENOMEDIUM:
      return ErrorCode::kDiskNotReady;
    case EMEDIUMTYPE:
      return ErrorCode::kDiskMediaError;
    default:
      return ErrorCode::kDeviceIoError;
  }
}

ErrorCode open_failure_code(int error, const std::string& path) {
  switch (error) {
    case ENOENT: {
      struct stat info;
      if (::stat(directory_part(path).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return ErrorCode::kPathNotFound;
      }
      return ErrorCode::kFileNotFound;
    }
    case ENOTDIR:
      return ErrorCode::kPathNotFound;
    case ENAMETOOLONG:
      return ErrorCode::kBadFileName;
    case EACCES:
    case EPERM:
    case ENXIO:  // a socket, or a device node without its device
    case ENODEV:
      return ErrorCode::kPathFileAccessError;
    case EAGAIN:  // a lease held by another program
      return ErrorCode::kPermissionDenied;
    case EMFILE:
    case ENFILE:
      return ErrorCode::kTooManyFiles;
    case EIO:
    case ENOMEDIUM:
    case EMEDIUMTYPE:
      return disk_fault_code(error);
    default:
      return ErrorCode::kFileNotFound;
  }
}

}  // namespace kestravo
