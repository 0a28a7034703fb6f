// The ErrorCode of a caption file's failing open(2) or read(2), by errno.
#pragma once

#include <string>

#include "base/error_code.h"

namespace kestravo {

// A read's fault, or a device fault at the open: 71 for a missing medium, 72
// for an unrecognised one, 57 for anything else.
ErrorCode disk_fault_code(int error);

// A failed open of `path`: 53 for a missing file (and any errno not listed),
// 76 for a missing directory part (told by looking at the directory), 64 for
// a name too long, 75 for refused access or a node without its device, 70
// for a lease held by another program, 67 for too many open files, and the
// disk fault codes.
ErrorCode open_failure_code(int error, const std::string& path);

}  // namespace kestravo
