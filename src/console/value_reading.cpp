#include "console/value_reading.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestravo {

namespace {

constexpr char kBlank = ' ';
constexpr char kQuote = '"';

using Status = IntegerReading::Status;

// A cursor over the typed line.
class Reader {
 public:
  explicit Reader(std::string_view line) : line_(line) {}
  bool at_end() const { return pos_ >= line_.size(); }
  char peek() const { return at_end() ? '\0' : line_[pos_]; }
  void advance() { ++pos_; }
  void skip_blanks() {
    while (!at_end() && line_[pos_] == kBlank) ++pos_;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number as read off the line, before it is made a 16-bit integer.
struct Number {
  DecimalNumber decimal;
  // Hexadecimal / octal form.
  bool radix_form = false;
  std::uint64_t radix_value = 0;
  bool radix_too_long = false;
  char suffix = '\0';
};

// &H / &O / & followed by digits, no blanks inside. A prefix without digits
// reads as zero, as a line without a number does.
void read_radix(Reader& in, Number& number) {
  in.advance();  // '&'
  int base = 8;
  if (in.peek() == 'H' || in.peek() == 'h') {
    base = 16;
    in.advance();
  } else if (in.peek() == 'O' || in.peek() == 'o') {
    in.advance();
  }
  number.radix_form = true;
  for (;;) {
    const int d = hex_digit(in.peek());
    if (d < 0 || d >= base) break;
    in.advance();
    number.radix_value = number.radix_value * base + d;
    // Anything above 32 bits overflows whatever the suffix; stop growing.
    if (number.radix_value > 0xFFFFFFFFu) {
      number.radix_too_long = true;
      number.radix_value = 0xFFFFFFFFu + 1ull;
    }
  }
}

// A typed decimal number may hold blanks anywhere inside it.
void read_decimal(Reader& in, Number& number) {
  for (;;) {
    in.skip_blanks();
    if (in.at_end() || !number.decimal.take(in.peek())) return;
    in.advance();
  }
}

IntegerReading decimal_value(const Number& number) {
  bool whole = true;
  const IntegerReading reading = number.decimal.rounded(&whole);
  const bool fits = reading.status == Status::kOk;
  if (number.suffix == '%' && !(whole && fits)) return {Status::kTypeMismatch, 0};
  if (number.suffix == '&' && (number.decimal.has_point() || number.decimal.has_exponent())) {
    return {Status::kTypeMismatch, 0};
  }
  return reading;
}

// A hexadecimal or octal form writes a bit pattern: 16 bits, or 32 with the
// long suffix &, taken as two's complement (&HFFFF is -1, &HFFFF& is 65535).
IntegerReading radix_value(const Number& number) {
  if (number.radix_too_long) return {Status::kOverflow, 0};
  long long value = static_cast<long long>(number.radix_value);
  if (number.suffix == '&') {
    if (value > 0x7FFFFFFF) value -= 0x100000000LL;
  } else {
    if (value > 0xFFFF) return {Status::kOverflow, 0};
    if (value > 0x7FFF) value -= 0x10000;
  }
  if (value < -32768 || value > 32767) return {Status::kOverflow, 0};
  return {Status::kOk, static_cast<std::int16_t>(value)};
}

}  // namespace

std::optional<std::string> read_text_value(std::string_view line) {
  Reader in(line);
  in.skip_blanks();
  const std::size_t start = in.pos();
  if (in.peek() == kQuote) {
    const std::size_t close = line.find(kQuote, start + 1);
    if (close == std::string_view::npos) return std::string(line.substr(start + 1));
    Reader after(line.substr(close + 1));
    after.skip_blanks();
    if (!after.at_end()) return std::nullopt;
    return std::string(line.substr(start + 1, close - start - 1));
  }
  // A comma would start a second value, and only one was asked for.
  if (line.find(',', start) != std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(start);
  while (!value.empty() && value.back() == kBlank) value.remove_suffix(1);
  return std::string(value);
}

IntegerReading read_integer_value(std::string_view line) {
  Reader in(line);
  in.skip_blanks();
  Number number;
  if (in.peek() == '&') {
    read_radix(in, number);
  } else {
    read_decimal(in, number);
  }
  in.skip_blanks();
  const char s = in.peek();
  if (s == '%' || s == '&' || s == '!' || s == '#') {
    number.suffix = s;
    in.advance();
  }
  in.skip_blanks();
  // A malformed line is asked for again before its value is looked at.
  if (!in.at_end()) return {Status::kRedo, 0};
  return number.radix_form ? radix_value(number) : decimal_value(number);
}

}  // namespace kestravo
