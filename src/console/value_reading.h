// Reading one accepted input line as a value: pure functions, no screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/numbers.h"

namespace kestravo {

// The text value of a line: leading blanks skipped; a quoted value up to the
// closing quote (commas inside belong to it, only blanks may follow it); an
// unquoted value up to a comma or the end with trailing blanks removed.
// nullopt when the line cannot be taken ("Redo from start").
std::optional<std::string> read_text_value(std::string_view line);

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
