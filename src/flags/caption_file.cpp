#include "flags/caption_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <vector>

#include "console/cp437.h"
#include "base/error_code.h"

namespace kestravo {

namespace {

constexpr char kEndOfFileMark = '\x1a';
// A caption file is a few hundred bytes; anything past this is treated as
// if the file ended there, so that a huge file cannot exhaust memory.
constexpr std::size_t kReadCap = 16u << 20;

// Reads the fields one byte at a time, as the file format was designed to be
// read. The bytes have already been cut at the end-of-file mark and cleared
// of NUL bytes.
class FieldReader {
 public:
  explicit FieldReader(std::string bytes) : bytes_(std::move(bytes)) {}

  std::int16_t read_number_field() {
    begin_field();
    std::string text;
    bool after_lf = false;
    while (!at_end()) {
      const char c = peek();
      if (c == ',' || c == ' ') break;
      if (c == '\r') {
        // An LF joins the number's text; a CR directly after it is dropped.
        if (!after_lf) break;
        ++pos_;
        after_lf = false;
        continue;
      }
      text.push_back(c);
      after_lf = c == '\n';
      ++pos_;
    }
    if (!at_end() && peek() == ' ') {
      skip_spaces();
    }
    end_field();
    return number_value(text);
  }

  std::string read_string_field() {
    begin_field();
    if (peek() == '"') {
      ++pos_;
      const std::size_t close = bytes_.find('"', pos_);
      std::string value;
      if (close == std::string::npos) {
        value = bytes_.substr(pos_);
        pos_ = bytes_.size();
      } else {
        value = bytes_.substr(pos_, close - pos_);
        pos_ = close + 1;
        skip_spaces();
        end_field();
      }
      return value;
    }
    // Unquoted: up to a comma or a CR; LFs dropped, and a CR directly after
    // an LF dropped instead of ending the field.
    std::string text;
    bool after_lf = false;
    while (!at_end()) {
      const char c = peek();
      if (c == ',') break;
      if (c == '\r' && !after_lf) break;
      ++pos_;
      after_lf = c == '\n';
      if (c != '\n' && c != '\r') text.push_back(c);
    }
    end_field();
    return unquoted_value(text);
  }

 private:
  bool at_end() const { return pos_ >= bytes_.size(); }
  char peek() const { return bytes_[pos_]; }
  void skip_spaces() {
    while (!at_end() && peek() == ' ') ++pos_;
  }

  // Spaces before a field are skipped; the file may not end before it begins.
  void begin_field() {
    skip_spaces();
    if (at_end()) raise(ErrorCode::kInputPastEndOfFile);
  }

  // What ends a field: a comma is consumed, a CR together with an LF
  // directly after it; any other byte begins the next field.
  void end_field() {
    if (at_end()) return;
    if (peek() == ',') {
      ++pos_;
    } else if (peek() == '\r') {
      ++pos_;
      if (!at_end() && peek() == '\n') ++pos_;
    }
  }

  static std::string unquoted_value(const std::string& text) {
    std::size_t start = text.find_first_not_of('\t');
    if (start != std::string::npos && text[start] == '"') {
      const std::size_t close = text.find('"', start + 1);
      return close == std::string::npos ? text.substr(start + 1)
                                        : text.substr(start + 1, close - start - 1);
    }
    start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(' ');
    return text.substr(start, last - start + 1);
  }

  // The value of the number's text: its leading numeric part (sign, digits,
  // a decimal point, an E or D exponent) after any tabs and LFs; 0 when the
  // text has none. A fraction goes to the nearest whole number, a half to
  // the even one, as the console rounds typed numbers.
  static std::int16_t number_value(const std::string& text) {
    std::size_t i = text.find_first_not_of("\t\n");
    if (i == std::string::npos) return 0;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    auto digits = [&](std::string& out) {
      std::size_t n = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        out.push_back(text[i++]);
        ++n;
      }
      return n;
    };
    std::string number;
    std::size_t mantissa_digits = digits(number);
    if (i < text.size() && text[i] == '.') {
      number.push_back('.');
      ++i;
      mantissa_digits += digits(number);
    }
    if (mantissa_digits == 0) return 0;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
      std::size_t mark = i++;
      std::string exponent = "e";
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative_exponent = text[i] == '-';
        exponent.push_back(text[i++]);
      }
      if (digits(exponent) > 0) {
        number += exponent;
      } else {
        i = mark;  // "1E" is just 1
        negative_exponent = false;
      }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
      // Too small to tell from 0, or too large for any number.
      if (negative_exponent) return 0;
      raise(ErrorCode::kOverflow);
    }
    value = std::nearbyint(negative ? -value : value);
    if (value < -32768.0 || value > 32767.0) raise(ErrorCode::kOverflow);
    return static_cast<std::int16_t>(value);
  }

  std::string bytes_;
  std::size_t pos_ = 0;
};

// The ErrorCode of a failing read or a device fault at the open.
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

// The directory part of a path: everything before its last slash, "/" for
// a file in the root, "." for a bare name.
std::string directory_part(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

}  // namespace

CaptionFields parse_caption_fields(std::string_view file_bytes) {
  file_bytes = file_bytes.substr(0, file_bytes.find(kEndOfFileMark));
  std::string bytes;
  bytes.reserve(file_bytes.size());
  for (char c : file_bytes) {
    if (c != '\0') bytes.push_back(c);
  }
  FieldReader reader(std::move(bytes));
  CaptionFields fields;
  fields.number = reader.read_number_field();
  for (std::string& line : fields.lines) line = reader.read_string_field();
  return fields;
}

std::int16_t caption_count_of(const CaptionLines& lines) {
  for (int i = 7; i >= 1; --i) {
    if (!lines[i - 1].empty()) return static_cast<std::int16_t>(i);
  }
  return 7;
}

CaptionFile::CaptionFile()
    : CaptionFile([](int fd, void* buffer, size_t count, off_t offset) {
        return ::pread(fd, buffer, count, offset);
      }) {}

CaptionFile::CaptionFile(ReadAt read_at) : read_at_(std::move(read_at)) {}

CaptionFile::~CaptionFile() {
  close();
}

void CaptionFile::open_caption_file(std::string_view path) {
  close();
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    raise(ErrorCode::kBadFileNameOrNumber);
  }
  const std::string name = cp437_text_to_utf8(path);
  // O_NONBLOCK so that opening a FIFO does not wait for a writer.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) raise(open_failure_code(errno, name));
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    raise(disk_fault_code(error));
  }
  // Only a regular file is read: a directory, device, FIFO or socket is refused.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    raise(ErrorCode::kPathFileAccessError);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  fd_ = fd;
}

void CaptionFile::read_caption_file() {
  if (fd_ < 0) raise(ErrorCode::kBadFileNameOrNumber);
  // Always from the first byte: a read repeated after a disk fault sees the
  // same bytes as one that never failed.
  std::string bytes;
  std::vector<char> chunk(std::size_t{64} * 1024);
  while (bytes.size() < kReadCap) {
    const std::size_t want = std::min(chunk.size(), kReadCap - bytes.size());
    const ssize_t got = read_at_(fd_, chunk.data(), want, static_cast<off_t>(bytes.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      raise(disk_fault_code(errno));
    }
    if (got == 0) break;
    const std::size_t old_size = bytes.size();
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
    // Nothing after the end-of-file mark counts; stop reading there.
    if (bytes.find(kEndOfFileMark, old_size) != std::string::npos) break;
  }
  const CaptionFields fields = parse_caption_fields(bytes);
  lines_ = fields.lines;
  close();
  caption_count_ = caption_count_of(lines_);
}

void CaptionFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace kestravo
