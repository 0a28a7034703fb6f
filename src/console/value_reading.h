// Reading one accepted input line as a value: pure functions, no screen.
#pragma once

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

// The integer value of a line: sign, digits with a decimal point, E/D
// exponent, blanks inside, &H / &O / & forms, one suffix % & ! #, rounding
// half to even into -32768..32767.
IntegerReading read_integer_value(std::string_view line);

}  // namespace kestravo
