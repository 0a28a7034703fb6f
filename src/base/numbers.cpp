#include "base/numbers.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

namespace kestravo {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

using Status = IntegerReading::Status;

}  // namespace

std::optional<int> parse_positive_integer(std::string_view text, int most) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > most) return std::nullopt;
  return value;
}

bool DecimalNumber::take(char c) {
  switch (phase_) {
    case Phase::kStart:
      phase_ = Phase::kMantissa;
      if (c == '+' || c == '-') {
        negative_ = c == '-';
        return true;
      }
      [[fallthrough]];
    case Phase::kMantissa:
      if (is_digit(c)) {
        any_digit_ = true;
        if (digits_.empty() && c == '0') {
          if (has_point_) --shift_;
        } else if (digits_.size() < kKeptDigits) {
          digits_ += c;
          if (has_point_) --shift_;
        } else {
          // Past the kept digits: digits_ x 10 + c is digits_ x 10 up to
          // the dropped digit.
          dropped_nonzero_ = dropped_nonzero_ || c != '0';
          if (!has_point_) ++shift_;
        }
        return true;
      }
      if (c == '.' && !has_point_) {
        has_point_ = true;
        return true;
      }
      // An exponent letter belongs to the number only after a digit.
      if (any_digit_ && (c == 'E' || c == 'e' || c == 'D' || c == 'd')) {
        has_exponent_ = true;
        phase_ = Phase::kExponentStart;
        return true;
      }
      return false;
    case Phase::kExponentStart:
      phase_ = Phase::kExponent;
      if (c == '+' || c == '-') {
        exponent_negative_ = c == '-';
        return true;
      }
      [[fallthrough]];
    case Phase::kExponent:
      if (!is_digit(c)) return false;
      written_ = std::min(written_ * 10 + (c - '0'), 1'000'000L);
      return true;
  }
  return false;
}

IntegerReading DecimalNumber::rounded(bool* whole) const {
  bool no_fraction = true;
  std::optional<long> magnitude = 0;
  // A dropped digit that was not 0 stands as one more 1 after the kept
  // ones: it keeps the fraction non-zero without reaching the next digit.
  std::string d = digits_;
  long exponent = shift_ + (exponent_negative_ ? -written_ : written_);
  if (dropped_nonzero_) {
    d += '1';
    --exponent;
  }
  const long length = static_cast<long>(d.size());
  if (d.empty()) {
    magnitude = 0;
  } else if (exponent >= 0) {
    if (length + exponent > 6) {
      magnitude = std::nullopt;
    } else {
      long value = std::stol(d);
      for (long i = 0; i < exponent; ++i) value *= 10;
      magnitude = value;
    }
  } else {
    // Split into the integer digits and the fraction digits.
    const long integer_length = length + exponent;  // may be zero or negative
    if (integer_length > 6) {
      magnitude = std::nullopt;
    } else if (integer_length < 0) {
      // 0.0d...: below one half, since d does not begin with 0.
      no_fraction = false;
      magnitude = 0;
    } else {
      long value = integer_length > 0 ? std::stol(d.substr(0, integer_length)) : 0;
      std::string fraction = d.substr(integer_length);
      const std::size_t last = fraction.find_last_not_of('0');
      fraction.erase(last == std::string::npos ? 0 : last + 1);
      if (!fraction.empty()) {
        no_fraction = false;
        const bool above_half = fraction[0] > '5' || (fraction[0] == '5' && fraction.size() > 1);
        const bool half = fraction == "5";
        if (above_half || (half && value % 2 == 1)) ++value;
      }
      magnitude = value;
    }
  }
  if (whole) *whole = no_fraction;
  const bool fits = magnitude && (negative_ ? *magnitude <= 32768 : *magnitude <= 32767);
  if (!fits) return {Status::kOverflow, 0};
  const long value = negative_ ? -*magnitude : *magnitude;
  return {Status::kOk, static_cast<std::int16_t>(value)};
}

}  // namespace kestravo
