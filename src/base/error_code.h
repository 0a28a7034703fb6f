// Error codes of the program's steps, and the one exception type that carries
// them. Part of the base module, which depends on nothing, so the console, the
// printer and the caption file reader can raise codes without knowing the
// recovery handler that handles them.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

namespace kestravo {

// An error code from 1 to 255. The named values are those the program raises
// or reports; any other value is still a valid code (it is "Unprintable error").
enum class ErrorCode : std::uint8_t {
  kIllegalFunctionCall = 5,
  kOverflow = 6,
  kOutOfMemory = 7,
  kTypeMismatch = 13,
  kOutOfStringSpace = 14,
  kDeviceTimeout = 24,
  kDeviceFault = 25,
  kOutOfPaper = 27,
  kBadFileNameOrNumber = 52,
  kFileNotFound = 53,
  kDeviceIoError = 57,
  kDiskFull = 61,
  kInputPastEndOfFile = 62,
  kBadFileName = 64,
  kTooManyFiles = 67,
  kDeviceUnavailable = 68,
  kPermissionDenied = 70,
  kDiskNotReady = 71,
  kDiskMediaError = 72,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
};

// The code's name as the fatal report and the tables show it, or
// "Unprintable error" for a code that has none.
constexpr std::string_view error_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::kIllegalFunctionCall:
      return "Illegal function call";
    case ErrorCode::kOverflow:
      return "Overflow";
    case ErrorCode::kOutOfMemory:
      return "Out of memory";
    case ErrorCode::kTypeMismatch:
      return "Type mismatch";
    case ErrorCode::kOutOfStringSpace:
      return "Out of string space";
    case ErrorCode::kDeviceTimeout:
      return "Device timeout";
    case ErrorCode::kDeviceFault:
      return "Device fault";
    case ErrorCode::kOutOfPaper:
      return "Out of paper";
    case ErrorCode::kBadFileNameOrNumber:
      return "Bad file name or number";
    case ErrorCode::kFileNotFound:
      return "File not found";
    case ErrorCode::kDeviceIoError:
      return "Device I/O error";
    case ErrorCode::kDiskFull:
      return "Disk full";
    case ErrorCode::kInputPastEndOfFile:
      return "Input past end of file";
    case ErrorCode::kBadFileName:
      return "Bad file name";
    case ErrorCode::kTooManyFiles:
      return "Too many files";
    case ErrorCode::kDeviceUnavailable:
      return "Device unavailable";
    case ErrorCode::kPermissionDenied:
      return "Permission denied";
    case ErrorCode::kDiskNotReady:
      return "Disk not ready";
    case ErrorCode::kDiskMediaError:
      return "Disk-media error";
    case ErrorCode::kPathFileAccessError:
      return "Path/File access error";
    case ErrorCode::kPathNotFound:
      return "Path not found";
  }
  return "Unprintable error";
}

// A failed step. Every operation that can fail throws this instead of
// returning a result; the step runner hands the code to the recovery handler.
class StepFailure : public std::exception {
 public:
  explicit StepFailure(ErrorCode code) : code_(code) {}
  ErrorCode code() const { return code_; }
  const char* what() const noexcept override { return error_name(code_).data(); }

 private:
  ErrorCode code_;
};

[[noreturn]] inline void raise(ErrorCode code) {
  throw StepFailure(code);
}

}  // namespace kestravo
