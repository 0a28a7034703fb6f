// Reading one accepted input line as a value: pure functions, no screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestravo {

// The text value of a line: leading blanks skipped; a quoted value up to the
// closing quote (commas inside belong to it, only blanks may follow it); an
// unquoted value up to a comma or the end with trailing blanks removed.
// nullopt when the line cannot be taken ("Redo from start").
std::optional<std::string> read_text_value(std::string_view line);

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

// The integer value of a line: sign, digits with a decimal point, E/D
// exponent, blanks inside, &H / &O / & forms, one suffix % & ! #, rounding
// half to even into -32768..32767.
//
// Where the typed form is unusual:
// - A number without any digit (a lone sign or point, "&H", "&") is zero, as
//   an empty line is. An exponent letter belongs to the number only after a
//   digit ("e" alone is a letter, so Redo); "1E" and "1E-" have exponent 0.
// - &H / &O / & write a 16-bit pattern in two's complement (&HFFFF is -1,
//   &H8000 is -32768); more than 16 bits is Overflow. With the & suffix the
//   pattern is 32 bits (&HFFFF& is 65535, so Overflow; &HFFFFFFFF& is -1).
// - Blanks may stand before the suffix ("12 %"); a second suffix is Redo.
// - A line that is malformed (characters after the value) is Redo even when
//   its number would also overflow or mismatch ("99999x" is Redo).
// - The reading is exact (no binary floating point), so 0.5000000001 rounds
//   to 1 and 32767.49999999 to 32767.
IntegerReading read_integer_value(std::string_view line);

}  // namespace kestravo
