// Fuzz target for the caption file reader: a file of any bytes, read once
// straight (through the reading thread, as the program reads), and once
// through reads that stop short and fail with a disk fault at a
// fuzzer-chosen offset before the recovery handler's retry reads it again.
//
// Input layout:
//   bytes 0-1  the offset of the faulty byte, low byte first
//   byte 2     how many bytes one read returns at most (1-256), so that
//              reads end at every kind of place in the file
//   the rest   the file's contents
//
// Checked: the faulty read fails with the disk fault and leaves the caption
// lines as they were and the file open; the retry gives exactly the outcome
// of the straight read (the same lines and count, or the same error), which
// is also what the field rules give for the whole contents.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/error_code.h"
#include "flags/caption_file.h"

namespace {

using kestravo::CaptionFile;
using kestravo::ErrorCode;
using kestravo::StepFailure;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  std::optional<ErrorCode> error;
  kestravo::CaptionLines lines;
  std::int16_t count = 0;
  bool operator==(const Outcome&) const = default;
};

// Runs one step as the recovery handler would, and tells how it went.
template <typename Step>
std::optional<ErrorCode> run_step(Step step) {
  try {
    step();
    return std::nullopt;
  } catch (const StepFailure& failure) {
    return failure.code();
  }
}

Outcome outcome_of(const CaptionFile& file, std::optional<ErrorCode> error) {
  return Outcome{error, file.lines(), file.caption_count()};
}

// The file the reader opens: one in memory, rewritten for every input.
const std::string& file_path() {
  static const std::string path = [] {
    const int fd = ::memfd_create("caption", 0);
    check(fd >= 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void write_file(const std::string& contents) {
  const int fd = ::open(file_path().c_str(), O_WRONLY | O_TRUNC);
  check(fd >= 0);
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    check(n > 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t fault_at = data[0] | (data[1] << 8);
  const std::size_t read_size = data[2] + 1u;
  const std::string contents(reinterpret_cast<const char*>(data + 3), size - 3);
  write_file(contents);

  // Straight through, as the program reads it.
  CaptionFile straight;
  check(!run_step([&] { straight.open_caption_file(file_path()); }));
  const Outcome expected = outcome_of(straight, run_step([&] { straight.read_caption_file(); }));
  check(expected.error || !straight.is_open());

  // The field rules on the whole contents agree.
  std::optional<kestravo::CaptionFields> fields;
  const std::optional<ErrorCode> parse_error =
      run_step([&] { fields = kestravo::parse_caption_fields(contents); });
  check(parse_error == expected.error);
  if (fields) check(fields->lines == expected.lines);

  // Short reads, and a disk fault at the byte fault_at the first time a read
  // would return it.
  bool fault_pending = fault_at < contents.size();
  CaptionFile faulty(
      [&](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
        if (count > read_size) count = read_size;
        const auto start = static_cast<std::size_t>(offset);
        if (fault_pending && start <= fault_at && fault_at < start + count) {
          if (start < fault_at) {
            count = fault_at - start;  // the bytes before the faulty one arrive
          } else {
            fault_pending = false;
            errno = EIO;
            return -1;
          }
        }
        return ::pread(fd, buffer, count, offset);
      },
      std::nullopt);  // on this thread: hundreds of short reads an input
  check(!run_step([&] { faulty.open_caption_file(file_path()); }));
  const std::optional<ErrorCode> first = run_step([&] { faulty.read_caption_file(); });
  if (first == ErrorCode::kDeviceIoError && !fault_pending) {
    // The fault struck: nothing changed, and the retry reads it all again.
    check(faulty.is_open());
    check(outcome_of(faulty, std::nullopt) == Outcome{});
    check(outcome_of(faulty, run_step([&] { faulty.read_caption_file(); })) == expected);
  } else {
    // The reading stopped before the faulty byte (an end-of-file mark, or
    // the end of the eighth field).
    check(outcome_of(faulty, first) == expected);
  }
  return 0;
}
