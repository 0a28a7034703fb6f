#include "flags/caption_fields.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "base/error_code.h"
#include "base/numbers.h"

namespace kestravo {

namespace {

constexpr char kEndOfFileMark = '\x1a';
constexpr int kEnd = -1;

// The file's bytes one at a time, as the format was designed to be read:
// NUL bytes dropped wherever they occur, and the first 0x1A or the physical
// end, whichever comes first, the end of the file.
class ByteStream {
 public:
  // The piece is not cleared first: only the bytes a read gives are looked
  // at, and a small file touches no more of it than it fills. One given by
  // the caller is used instead of a new one.
  ByteStream(CaptionBytes& source, std::span<char> piece) : source_(source), piece_(piece) {
    if (piece_.size() != kCaptionPieceSize) {
      owned_ = std::make_unique_for_overwrite<char[]>(kCaptionPieceSize);
      piece_ = std::span<char>(owned_.get(), kCaptionPieceSize);
    }
  }

  // The next byte (0 to 255), or kEnd at the end of the file.
  int peek() {
    for (;;) {
      if (pos_ < length_) {
        const char c = piece_[pos_];
        if (c == '\0') {
          ++pos_;
          continue;
        }
        if (c == kEndOfFileMark) {
          ended_ = true;
          pos_ = length_ = 0;
          return kEnd;
        }
        return static_cast<unsigned char>(c);
      }
      if (ended_) return kEnd;
      pos_ = 0;
      length_ = source_.read(piece_);
      if (length_ == 0) ended_ = true;
    }
  }
  // Passes the byte that peek() gave.
  void advance() { ++pos_; }

 private:
  CaptionBytes& source_;
  std::unique_ptr<char[]> owned_;
  std::span<char> piece_;
  std::size_t pos_ = 0;
  std::size_t length_ = 0;
  bool ended_ = false;
};

// A string field's value as it is read, a byte at a time. Up to a
// megabyte it is a string that grows as strings do. Past that its bytes go
// to memory mapped for them, which grows by mremap(2) without being copied,
// and the value is handed on by copying it into a string a slice at a time,
// each slice given back to the system once it is copied. A string that grew
// by doubling would hold a long line twice as it moved to its larger
// buffer; this holds a line of N bytes as N bytes and a slice.
class FieldValue {
 public:
  FieldValue() = default;
  FieldValue(const FieldValue&) = delete;
  FieldValue& operator=(const FieldValue&) = delete;
  ~FieldValue() { unmap(0); }

  void push_back(char c) {
    if (mapped_ == nullptr) {
      if (small_.size() < kSmallMost) {
        small_.push_back(c);
        return;
      }
      map_small();
    }
    if (size_ == capacity_) grow();
    mapped_[size_++] = c;
  }
  void append(std::size_t count, char c) {
    for (; count > 0; --count) push_back(c);
  }

  // The value, moved out; the field is empty after.
  std::string take() {
    if (mapped_ == nullptr) return std::exchange(small_, {});
    std::string value;
    value.reserve(size_);
    std::size_t done = 0;
    while (done < size_) {
      const std::size_t slice = std::min(kSlice, size_ - done);
      value.append(mapped_ + done, slice);
      done += slice;
      // Whole slices are page multiples; the last is given back with the rest.
      if (slice == kSlice) ::munmap(mapped_ + done - slice, slice);
    }
    unmap(done - done % kSlice);
    return value;
  }

 private:
  static constexpr std::size_t kSmallMost = std::size_t{1} << 20;
  static constexpr std::size_t kSlice = std::size_t{1} << 20;

  void map_small() {
    capacity_ = 2 * kSmallMost;
    void* memory =
        ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    mapped_ = static_cast<char*>(memory);
    std::memcpy(mapped_, small_.data(), small_.size());
    size_ = small_.size();
    small_ = std::string();
  }
  void grow() {
    void* memory = ::mremap(mapped_, capacity_, 2 * capacity_, MREMAP_MAYMOVE);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    mapped_ = static_cast<char*>(memory);
    capacity_ *= 2;
  }
  // Gives back the mapping from byte `from` (a slice boundary) to its end.
  void unmap(std::size_t from) {
    if (mapped_ != nullptr && from < capacity_) ::munmap(mapped_ + from, capacity_ - from);
    mapped_ = nullptr;
    size_ = capacity_ = 0;
  }

  std::string small_;
  char* mapped_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The number field's text, taken a byte at a time: leading tabs and LFs
// skipped, then the number at its start; the rest of the text is ignored.
class NumberText {
 public:
  void add(char c) {
    if (!started_) {
      if (c == '\t' || c == '\n') return;
      started_ = true;
    }
    if (open_) open_ = number_.take(c);
  }
  std::int16_t value() const {
    const IntegerReading reading = number_.rounded();
    if (reading.status != IntegerReading::Status::kOk) raise(ErrorCode::kOverflow);
    return reading.value;
  }

 private:
  bool started_ = false;
  bool open_ = true;
  DecimalNumber number_;
};

// An unquoted string field's value, taken a byte at a time (its LFs already
// dropped): without its leading spaces and tabs and its trailing spaces; or,
// when after leading tabs the text begins with a double quote, the text
// after that quote up to the next one (or the end of the text).
class UnquotedText {
 public:
  void add(char c) {
    switch (phase_) {
      case Phase::kLeading:
        if (c == '\t') return;
        if (c == ' ') {
          tabs_only_ = false;
          return;
        }
        if (c == '"' && tabs_only_) {
          phase_ = Phase::kQuoted;
          return;
        }
        phase_ = Phase::kBody;
        value_.push_back(c);
        return;
      case Phase::kBody:
        // Spaces count until a byte follows them: trailing ones never enter.
        if (c == ' ') {
          ++pending_spaces_;
          return;
        }
        value_.append(pending_spaces_, ' ');
        pending_spaces_ = 0;
        value_.push_back(c);
        return;
      case Phase::kQuoted:
        if (c == '"') {
          phase_ = Phase::kAfterQuote;
        } else {
          value_.push_back(c);
        }
        return;
      case Phase::kAfterQuote:
        return;
    }
  }
  std::string take_value() { return value_.take(); }

 private:
  enum class Phase { kLeading, kBody, kQuoted, kAfterQuote };
  Phase phase_ = Phase::kLeading;
  bool tabs_only_ = true;
  std::size_t pending_spaces_ = 0;
  FieldValue value_;
};

class FieldReader {
 public:
  FieldReader(CaptionBytes& source, std::span<char> piece) : in_(source, piece) {}

  // Number field: up to the next comma, space or CR. An LF joins the text,
  // and a CR directly after it is dropped instead of ending the field.
  std::int16_t read_number_field() {
    begin_field();
    NumberText text;
    bool after_lf = false;
    for (int c = in_.peek(); c != kEnd; c = in_.peek()) {
      if (c == ',' || c == ' ' || (c == '\r' && !after_lf)) break;
      in_.advance();
      if (c == '\r') {
        after_lf = false;
        continue;
      }
      text.add(static_cast<char>(c));
      after_lf = c == '\n';
    }
    if (in_.peek() == ' ') skip_spaces();
    end_field();
    return text.value();
  }

  std::string read_string_field() {
    begin_field();
    if (in_.peek() == '"') {
      in_.advance();
      FieldValue value;
      for (int c = in_.peek(); c != kEnd; c = in_.peek()) {
        in_.advance();
        if (c == '"') {
          skip_spaces();
          end_field();
          return value.take();
        }
        value.push_back(static_cast<char>(c));
      }
      return value.take();  // no closing quote: the value runs to the end of the file
    }
    // Unquoted: up to a comma or a CR; LFs dropped, and a CR directly after
    // an LF dropped instead of ending the field.
    UnquotedText text;
    bool after_lf = false;
    for (int c = in_.peek(); c != kEnd; c = in_.peek()) {
      if (c == ',' || (c == '\r' && !after_lf)) break;
      in_.advance();
      after_lf = c == '\n';
      if (c != '\n' && c != '\r') text.add(static_cast<char>(c));
    }
    end_field();
    return text.take_value();
  }

 private:
  void skip_spaces() {
    while (in_.peek() == ' ') in_.advance();
  }

  // Spaces before a field are skipped; the file may not end before it begins.
  void begin_field() {
    skip_spaces();
    if (in_.peek() == kEnd) raise(ErrorCode::kInputPastEndOfFile);
  }

  // What ends a field: a comma is consumed, a CR together with an LF
  // directly after it; any other byte begins the next field.
  void end_field() {
    const int c = in_.peek();
    if (c == ',') {
      in_.advance();
    } else if (c == '\r') {
      in_.advance();
      if (in_.peek() == '\n') in_.advance();
    }
  }

  ByteStream in_;
};

// A whole file in memory as a source.
class BytesInMemory final : public CaptionBytes {
 public:
  explicit BytesInMemory(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

}  // namespace

CaptionFields read_caption_fields(CaptionBytes& source, std::span<char> piece) {
  FieldReader reader(source, piece);
  CaptionFields fields;
  fields.number = reader.read_number_field();
  for (std::string& line : fields.lines) line = reader.read_string_field();
  return fields;
}

CaptionFields parse_caption_fields(std::string_view file_bytes) {
  BytesInMemory source(file_bytes);
  return read_caption_fields(source);
}

std::int16_t caption_count_of(const CaptionLines& lines) {
  for (int i = 7; i >= 1; --i) {
    if (!lines[i - 1].empty()) return static_cast<std::int16_t>(i);
  }
  return 7;
}

}  // namespace kestravo
