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
  // Decimal form: value = digits x 10^exponent, digits without leading zeros.
  bool negative = false;
  std::string digits;
  long exponent = 0;
  bool has_point = false;
  bool has_exponent = false;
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

// Sign, digits with one decimal point, and an exponent, with blanks anywhere
// inside. An exponent letter counts only after a digit of the number, so that
// a line of letters (such as "e") is not a number followed by nothing.
void read_decimal(Reader& in, Number& number) {
  if (in.peek() == '+' || in.peek() == '-') {
    number.negative = in.peek() == '-';
    in.advance();
  }
  bool any_digit = false;
  for (;;) {
    in.skip_blanks();
    const char c = in.peek();
    if (is_digit(c)) {
      any_digit = true;
      if (!(number.digits.empty() && c == '0')) number.digits += c;
      if (number.has_point) --number.exponent;
      in.advance();
    } else if (c == '.' && !number.has_point) {
      number.has_point = true;
      in.advance();
    } else {
      break;
    }
  }
  const char e = in.peek();
  if (!any_digit || !(e == 'E' || e == 'e' || e == 'D' || e == 'd')) return;
  number.has_exponent = true;
  in.advance();
  in.skip_blanks();
  bool exponent_negative = false;
  if (in.peek() == '+' || in.peek() == '-') {
    exponent_negative = in.peek() == '-';
    in.advance();
  }
  long written = 0;  // capped: far beyond any exponent that can still give a 16-bit value
  for (;;) {
    in.skip_blanks();
    if (!is_digit(in.peek())) break;
    written = std::min(written * 10 + (in.peek() - '0'), 1'000'000L);
    in.advance();
  }
  number.exponent += exponent_negative ? -written : written;
}

// The decimal number rounded to the nearest integer, halves to even, as a
// magnitude; nullopt when it exceeds 32768 (no 16-bit value has a larger one).
std::optional<long> rounded_magnitude(const Number& number, bool* whole) {
  const std::string& d = number.digits;
  const long length = static_cast<long>(d.size());
  *whole = true;
  if (d.empty()) return 0;
  if (number.exponent >= 0) {
    if (length + number.exponent > 6) return std::nullopt;
    long value = std::stol(d);
    for (long i = 0; i < number.exponent; ++i) value *= 10;
    if (value > 32768) return std::nullopt;
    return value;
  }
  // Split into the integer digits and the fraction digits.
  const long integer_length = length + number.exponent;  // may be zero or negative
  if (integer_length > 6) return std::nullopt;
  long value = integer_length > 0 ? std::stol(d.substr(0, integer_length)) : 0;
  std::string fraction =
      integer_length >= 0 ? d.substr(integer_length) : std::string(-integer_length, '0') + d;
  const std::size_t last = fraction.find_last_not_of('0');
  fraction.erase(last == std::string::npos ? 0 : last + 1);
  if (!fraction.empty()) {
    *whole = false;
    const bool above_half = fraction[0] > '5' || (fraction[0] == '5' && fraction.size() > 1);
    const bool half = fraction == "5";
    if (above_half || (half && value % 2 == 1)) ++value;
  }
  if (value > 32768) return std::nullopt;
  return value;
}

IntegerReading decimal_value(const Number& number) {
  bool whole = true;
  const std::optional<long> magnitude = rounded_magnitude(number, &whole);
  const bool fits = magnitude && (number.negative ? *magnitude <= 32768 : *magnitude <= 32767);
  if (number.suffix == '%' && !(whole && fits)) return {Status::kTypeMismatch, 0};
  if (number.suffix == '&' && (number.has_point || number.has_exponent)) {
    return {Status::kTypeMismatch, 0};
  }
  if (!fits) return {Status::kOverflow, 0};
  const long value = number.negative ? -*magnitude : *magnitude;
  return {Status::kOk, static_cast<std::int16_t>(value)};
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
