/*
 * Runs two tables of input lines through the text reader and the integer reader and compares each
 * result with the row's expectation. Each table is walked by one loop that puts the row's name in
 * the trace, calls the reader once and uses non-fatal checks, so a failing row does not hide the
 * ones after it. Rows share no state and each call gets only its own line, so rows can be added or
 * moved freely. A refused line shows as nullopt from the text reader, and as a status other than
 * kOk from the integer reader.
 */
#include "console/value_reading.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestravo {
namespace {

TEST(ReadTextValueTest, Cases) {
  struct Case {
    const char* name;
    // Passed on as a C string, so a row's line ends at its first NUL; a line holding a NUL inside
    // could not be tested through this field.
    const char* line;
    std::optional<std::string> value;  // nullopt: Redo from start
  };
  // A quote has meaning only as the first character after the leading blanks: there it shields
  // commas and blanks, so two blanks, a and two blanks between quotes come out as five characters.
  // In a"b" it comes too late and stays in the value.
  const Case kCases[] = {
      {"empty line", "", ""},
      {"blanks only", "   ", ""},
      {"blanks around one letter", "   l   ", "l"},
      {"inner blanks kept", "  two  words  ", "two  words"},
      {"only code 32 is trimmed", "tab\t", "tab\t"},
      {"quoted with a comma", "\"Smith, John\"", "Smith, John"},
      {"quoted keeps its blanks", "  \"  a  \"  ", "  a  "},
      {"empty quotes", "\"\"", ""},
      {"opening quote only runs to the end", "\"open, ended ", "open, ended "},
      {"characters after the closing quote", "\"a\"b", std::nullopt},
      {"comma after the closing quote", "\"a\",b", std::nullopt},
      {"unquoted with a comma", "a,b", std::nullopt},
      {"trailing comma", "abc,", std::nullopt},
      {"quote inside an unquoted value", "a\"b\"", "a\"b\""},
      {"high characters kept", "\x81\xE1", "\x81\xE1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals keeps an accepted empty value apart from a refused line: "" must give an
    // empty string, while "a,b" must give nullopt.
    EXPECT_EQ(read_text_value(c.line), c.value);
  }
}

TEST(ReadIntegerValueTest, Cases) {
  using S = IntegerReading::Status;
  struct Case {
    const char* name;
    const char* line;
    // The kind of failure is part of the expectation: 40000% is a type mismatch, 40000& an
    // overflow, and 99999x a Redo although its number is too large as well.
    S status;
    // Zero in the rows that fail, and compared there too, so a reading that leaves a partial or
    // wrapped number beside a failing status does not pass.
    std::int16_t value;
  };
  // Range is judged after rounding, which the rows at both ends pin down. 32767.5 lies between
  // 32767 and 32768, goes to the even 32768 and overflows; -32768.5 goes to the even -32768 and
  // fits. The exponent is applied before rounding: 25E-1 is 2.5 and gives 2, whereas rounding 25
  // first would lose the half.
  const Case kCases[] = {
      // Plain numbers.
      {"empty line", "", S::kOk, 0},
      {"blanks only", "    ", S::kOk, 0},
      {"negative", "-3", S::kOk, -3},
      {"plus sign", "+5", S::kOk, 5},
      {"blanks around", "  42  ", S::kOk, 42},
      {"blank inside the digits", "1 2", S::kOk, 12},
      {"blank after the sign", "- 7", S::kOk, -7},
      {"leading zeros", "00390", S::kOk, 390},
      {"largest", "32767", S::kOk, 32767},
      {"smallest", "-32768", S::kOk, -32768},
      {"lone sign is zero", "-", S::kOk, 0},
      {"lone point is zero", ".", S::kOk, 0},
      // Rounding, halves to even.
      {"1.5 up to even", "1.5", S::kOk, 2},
      {"2.5 down to even", "2.5", S::kOk, 2},
      {"-1.5 to even", "-1.5", S::kOk, -2},
      {"-2.5 to even", "-2.5", S::kOk, -2},
      {"0.4 down", "0.4", S::kOk, 0},
      {"390.5 to even", "390.5", S::kOk, 390},
      {"just above half", "2.5000001", S::kOk, 3},
      {"fraction without integer digits", ".7", S::kOk, 1},
      {"32767.4 stays in range", "32767.4", S::kOk, 32767},
      {"-32768.5 rounds to even inside", "-32768.5", S::kOk, -32768},
      // Exponents.
      {"1E2", "1E2", S::kOk, 100},
      {"lower-case d", "1d2", S::kOk, 100},
      {"negative exponent", "25E-1", S::kOk, 2},
      {"blanks in the exponent", "1 e + 2", S::kOk, 100},
      {"exponent without digits", "7E", S::kOk, 7},
      {"tiny", "1E-400", S::kOk, 0},
      {"fraction scaled up", "1.5E1", S::kOk, 15},
      // Hexadecimal and octal.
      {"&H1F", "&H1F", S::kOk, 31},
      {"lower-case hex", "&hff", S::kOk, 255},
      {"bare & is octal", "&17", S::kOk, 15},
      {"&O", "&o17", S::kOk, 15},
      {"&HFFFF is -1", "&HFFFF", S::kOk, -1},
      {"&H8000 is the smallest", "&H8000", S::kOk, -32768},
      {"&H with no digits", "&H", S::kOk, 0},
      {"hex above 16 bits", "&H10000", S::kOverflow, 0},
      {"hex as a long pattern", "&HFFFF&", S::kOverflow, 0},
      {"long pattern of -1", "&HFFFFFFFF&", S::kOk, -1},
      {"hex far too long", "&H123456789ABCDEF0", S::kOverflow, 0},
      {"blank inside hex", "&H1 F", S::kRedo, 0},
      {"octal digit 8", "&18", S::kRedo, 0},
      {"sign before &", "-&H1", S::kRedo, 0},
      // Suffixes.
      {"% on a whole number", "12%", S::kOk, 12},
      {"% after a blank", "12 %", S::kOk, 12},
      {"% on a whole number with a point", "3.0%", S::kOk, 3},
      {"& on a plain number", "12&", S::kOk, 12},
      {"! rounds", "1.5!", S::kOk, 2},
      {"# rounds", "2.5#", S::kOk, 2},
      {"% on a fraction", "1.5%", S::kTypeMismatch, 0},
      {"% out of range", "40000%", S::kTypeMismatch, 0},
      {"& with a point", "1.0&", S::kTypeMismatch, 0},
      {"& with an exponent", "1E2&", S::kTypeMismatch, 0},
      {"& out of range", "40000&", S::kOverflow, 0},
      {"two suffixes", "12%%", S::kRedo, 0},
      // Out of range.
      {"six digits", "123456", S::kOverflow, 0},
      {"32767.5 rounds to 32768", "32767.5", S::kOverflow, 0},
      {"32768", "32768", S::kOverflow, 0},
      {"-32769", "-32769", S::kOverflow, 0},
      {"huge exponent", "1E999999999999", S::kOverflow, 0},
      {"many leading zeros still fit", "0000000000012", S::kOk, 12},
      // Long digit strings: only a few digits are held, yet the rounding
      // sees every one of them.
      {"a 1 far behind a half", "2.50000000000000000001", S::kOk, 3},
      {"a half followed by zeros", "2.5000000000000000000000000", S::kOk, 2},
      {"just below a half", "0.49999999999999999999999999", S::kOk, 0},
      {"just below the largest's half", "32767.4999999999999999", S::kOk, 32767},
      {"many digits shifted back", "100000000000000000000E-20", S::kOk, 1},
      {"many zeros after the point shifted up", "0.0000000000000000000000000000005E31", S::kOk, 5},
      {"many digits without a point", "100000000000000000000", S::kOverflow, 0},
      // Not a single number.
      {"letters", "abc", S::kRedo, 0},
      {"letters after a number", "12abc", S::kRedo, 0},
      {"comma", "12,3", S::kRedo, 0},
      {"exponent letter alone", "e", S::kRedo, 0},
      {"second point", "1.2.3", S::kRedo, 0},
      {"tab is not a blank", "\t5", S::kRedo, 0},
      {"malformed beats overflow", "99999x", S::kRedo, 0},
  };
  for (const Case& c : kCases) {
    // The checks below sit on the same lines for every row, so without the name a failure would
    // not tell which input caused it.
    SCOPED_TRACE(c.name);
    const IntegerReading expected{c.status, c.value};
    const IntegerReading got = read_integer_value(c.line);
    // Status and value are checked apart, so a failure shows which of the two is wrong.
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.value, expected.value);
  }
}

}  // namespace
}  // namespace kestravo
