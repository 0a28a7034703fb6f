// Numbers read from text: the exact decimal reader behind typed numbers and
// the caption file's number field, and the one reader of a positive whole
// number (settings, port numbers, command-line options).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestravo {

// A positive whole number in decimal digits only (no sign, no blanks, no
// other character), at most `most`; nullopt for anything else, 0 included.
std::optional<int> parse_positive_integer(std::string_view text, int most = INT_MAX);

struct IntegerReading {
  enum class Status { kOk, kRedo, kOverflow, kTypeMismatch };
  Status status = Status::kOk;
  std::int16_t value = 0;
  bool operator==(const IntegerReading&) const = default;
};

// The one exact decimal reader, fed one character at a time: a sign, digits
// with one decimal point, then (after a digit) an E or D exponent with its
// own sign and digits. No binary floating point, and a fixed few digits held
// however long the text: enough to round into -32768..32767 exactly. Typed
// numbers and the caption file's number field are both read by it.
class DecimalNumber {
 public:
  // Takes c when it continues the number; false (c not taken) when it does not.
  bool take(char c);

  bool has_point() const { return has_point_; }
  bool has_exponent() const { return has_exponent_; }
  // The number rounded to the nearest whole number, a half to the even one:
  // kOk with the value, or kOverflow outside -32768..32767. No digit at all
  // is 0. *whole (when given) tells whether no rounding was needed.
  IntegerReading rounded(bool* whole = nullptr) const;

 private:
  // More digits than a 16-bit value can use for its rounding; the rest only
  // count, and whether any of them is not 0.
  static constexpr std::size_t kKeptDigits = 8;
  enum class Phase { kStart, kMantissa, kExponentStart, kExponent };

  Phase phase_ = Phase::kStart;
  bool negative_ = false;
  bool any_digit_ = false;
  bool has_point_ = false;
  bool has_exponent_ = false;
  bool exponent_negative_ = false;
  // The value is digits_ (no leading zeros) x 10^shift_ x 10^+-written_, up
  // to the digits dropped past kKeptDigits (dropped_nonzero_: one was not 0).
  std::string digits_;
  bool dropped_nonzero_ = false;
  long shift_ = 0;
  long written_ = 0;  // capped: far beyond any exponent that can still give a 16-bit value
};

}  // namespace kestravo
