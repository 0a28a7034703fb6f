// The caption file: up to seven lines of text printed under the large flag.
// A small text file of eight fields (a number, read and discarded, then
// caption lines 1 to 7), separated by commas or line ends, the lines usually
// in double quotes.
//
// Errors: every failure throws StepFailure. Opening: 52 for an empty path or
// one holding a NUL byte, 64 for a name too long, 53 for a missing file (and
// any failure not listed here), 76 for a missing directory part, 75 for
// refused access or anything that is not a regular file, 70 for a lease held
// by another program, 67 for too many open files, 57 for a disk fault (71
// and 72 for a missing or unrecognised medium). Reading: 62 when the file
// ends before one of the eight fields has begun, 6 for a number field outside
// -32768..32767, 57 for a disk fault.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestravo {

using CaptionLines = std::array<std::string, 7>;

struct CaptionFields {
  std::int16_t number = 0;  // the first field; read and discarded
  CaptionLines lines;       // caption lines 1 to 7 as lines[0] to lines[6]
};

// The eight fields of a whole caption file by its field rules. The number
// field's value is the number at the start of its text (sign, digits, a
// decimal point, an E or D exponent), 0 when there is none ("abc" gives 0,
// "12abc" 12), rounded to the nearest whole number with a half going to the
// even one, as typed numbers are. Raises 62 or 6 as above.
CaptionFields parse_caption_fields(std::string_view file_bytes);

// How many caption lines are printed: the number of the last non-empty line,
// or 7 when all seven are empty.
std::int16_t caption_count_of(const CaptionLines& lines);

class CaptionFile {
 public:
  // How the file's bytes are read: pread(2) unless a test stands in for it.
  using ReadAt = std::function<ssize_t(int fd, void* buffer, size_t count, off_t offset)>;

  CaptionFile();
  explicit CaptionFile(ReadAt read_at);
  ~CaptionFile();
  CaptionFile(const CaptionFile&) = delete;
  CaptionFile& operator=(const CaptionFile&) = delete;

  // Opens the file named by the path as typed (CP437 text) for reading.
  void open_caption_file(std::string_view path);
  // Reads the whole file from its beginning (up to its first 0x1A, or 16 MiB;
  // bytes past that count as not there) and takes its eight fields; on
  // success the file is closed and caption_count set. A failed read leaves
  // the lines as they were and the file open, so that a retry reads it again
  // from the start.
  void read_caption_file();
  // Closes the file if it is open. Never fails.
  void close();

  bool is_open() const { return fd_ >= 0; }
  const CaptionLines& lines() const { return lines_; }
  // 0 until a file has been read, then 1 to 7.
  std::int16_t caption_count() const { return caption_count_; }

 private:
  ReadAt read_at_;
  int fd_ = -1;
  CaptionLines lines_;
  std::int16_t caption_count_ = 0;
};

}  // namespace kestravo
