#include "flags/caption_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error_code.h"
#include "console/value_reading.h"

namespace kestravo {
namespace {

using namespace std::string_literals;

struct FileCase {
  const char* name;
  std::string bytes;
  std::optional<ErrorCode> error;  // set: reading fails with it
  std::int16_t number = 0;
  CaptionLines lines = {};
  int count = 0;
};

const std::vector<FileCase>& file_cases() {
  static const std::vector<FileCase> cases = {
      // The example line of the instructions screen, with and without its line end.
      {"canonical line",
       "    ,\"This is line one\",\"This is line two\",,,,,\"This is line 7\"",
       std::nullopt,
       0,
       {"This is line one", "This is line two", "", "", "", "", "This is line 7"},
       7},
      {"canonical line with CR LF",
       "    ,\"This is line one\",\"This is line two\",,,,,\"This is line 7\"\r\n",
       std::nullopt,
       0,
       {"This is line one", "This is line two", "", "", "", "", "This is line 7"},
       7},
      // Too few fields.
      {"seven fields", "0,\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"\r\n", ErrorCode::kInputPastEndOfFile},
      {"seven commas without line end", "0,,,,,,,", ErrorCode::kInputPastEndOfFile},
      {"LF line ends, no commas or spaces", "0\n\"one\"\n\"two\"\n",
       ErrorCode::kInputPastEndOfFile},
      {"empty file", "", ErrorCode::kInputPastEndOfFile},
      {"spaces only", "     ", ErrorCode::kInputPastEndOfFile},
      {"end-of-file mark cuts the eighth field", "0,a,b,c,d,e,f\x1a,g\r\n",
       ErrorCode::kInputPastEndOfFile},
      // Empty lines and caption_count.
      {"seven commas and CR LF", "0,,,,,,,\r\n", std::nullopt, 0, {}, 7},
      {"eight lines, the last seven empty",
       "0\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n",
       std::nullopt,
       0,
       {},
       7},
      {"two quoted lines and five commas",
       "0,\"a\",\"b\",,,,,\r\n",
       std::nullopt,
       0,
       {"a", "b", "", "", "", "", ""},
       2},
      {"quoted spaces are not empty",
       "0,,,\"  \",,,,\r\n",
       std::nullopt,
       0,
       {"", "", "  ", "", "", "", ""},
       3},
      // Unquoted fields: outer blanks go, a closing quote may be followed by a field.
      {"mixed line",
       "3,  two words  ,\"a, b\" , \"c\"d,,\r\n\r\n",
       std::nullopt,
       3,
       {"two words", "a, b", "c", "d", "", "", ""},
       4},
      {"leading tabs, LFs and spaces dropped, inner tab kept",
       "0,\t \n x\ty  ,,,,,,\r\n",
       std::nullopt,
       0,
       {"x\ty", "", "", "", "", "", ""},
       1},
      {"after leading tabs a quote opens the value",
       "0,\t\t\"q r\"rest,\t\"open,,,,,\r\n",
       std::nullopt,
       0,
       {"q r", "open", "", "", "", "", ""},
       2},
      {"LF dropped, CR after LF dropped",
       "0,ab\n\rcd\r\n,,,,,,\r\n",
       std::nullopt,
       0,
       {"abcd", "", "", "", "", "", ""},
       1},
      // Quoted fields.
      {"quoted commas and line ends",
       "0,\"one, two\r\nthree\",x,,,,,\r\n",
       std::nullopt,
       0,
       {"one, two\r\nthree", "x", "", "", "", "", ""},
       2},
      {"spaces after a closing quote, then CR LF",
       "0\r\n\"a\"   \r\n\"b\"  ,,,,,,",
       std::nullopt,
       0,
       {"a", "b", "", "", "", "", ""},
       2},
      {"unclosed quote runs to the end of file",
       "0,,,,,,,\"open\r\nend",
       std::nullopt,
       0,
       {"", "", "", "", "", "", "open\r\nend"},
       7},
      {"300-byte field",
       "0,\"" + std::string(300, 'x') + "\",,,,,,\r\n",
       std::nullopt,
       0,
       {std::string(300, 'x'), "", "", "", "", "", ""},
       1},
      // Bytes the reader treats specially.
      {"end-of-file mark ends the last field",
       "0,a,b,c,d,e,f,g\x1a,junk\r\n",
       std::nullopt,
       0,
       {"a", "b", "c", "d", "e", "f", "g"},
       7},
      {"NUL bytes dropped",
       "1\0"
       "2,\"a\0b\",c\0d,,,,,\r\n"s,
       std::nullopt,
       12,
       {"ab", "cd", "", "", "", "", ""},
       2},
      {"CR-only line ends",
       "5\r\"one\"\rtwo\r\r\r\r\rseven\r",
       std::nullopt,
       5,
       {"one", "two", "", "", "", "", "seven"},
       7},
      // The number field.
      {"space ends the number, next byte begins a field",
       "7  x,,,,,,\r\n",
       std::nullopt,
       7,
       {"x", "", "", "", "", "", ""},
       1},
      {"spaces after the number, then a comma",
       "7  ,x,,,,,,\r\n",
       std::nullopt,
       7,
       {"x", "", "", "", "", "", ""},
       1},
      {"LF joins the number, CR after it dropped",
       "1\n\r2,x,,,,,,\r\n",
       std::nullopt,
       1,
       {"x", "", "", "", "", "", ""},
       1},
      {"number out of range", "99999,,,,,,,\r\n", ErrorCode::kOverflow},
  };
  return cases;
}

// A file handed out in pieces of at most `piece` bytes; asking for bytes
// past `limit` fails the test, so that a reading that goes further than it
// needs shows.
class Pieces final : public CaptionBytes {
 public:
  Pieces(std::string bytes, std::size_t piece, std::size_t limit = std::string::npos)
      : bytes_(std::move(bytes)), piece_(piece), limit_(limit) {}
  std::size_t read(std::span<char> buffer) override {
    EXPECT_LT(pos_, limit_) << "read on past the eighth field";
    const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - pos_});
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t limit_;
  std::size_t pos_ = 0;
};

// Every case read whole, and as a stream in pieces of 1, 2 and 7 bytes, so
// that a rule that looks ahead meets a piece's end at every place.
TEST(CaptionFieldsTest, FieldRules) {
  for (const FileCase& c : file_cases()) {
    for (const std::size_t piece :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + (piece ? ", pieces of " + std::to_string(piece) : ""));
      Pieces pieces(c.bytes, piece);
      auto read = [&] {
        return piece ? read_caption_fields(pieces) : parse_caption_fields(c.bytes);
      };
      if (c.error) {
        try {
          read();
          ADD_FAILURE() << "no error";
        } catch (const StepFailure& failure) {
          EXPECT_EQ(static_cast<int>(failure.code()), static_cast<int>(*c.error));
        }
        continue;
      }
      const CaptionFields fields = read();
      EXPECT_EQ(fields.number, c.number);
      EXPECT_EQ(fields.lines, c.lines);
      EXPECT_EQ(caption_count_of(fields.lines), c.count);
    }
  }
}

// Lines past a megabyte are held apart from the short ones and handed on a
// slice at a time: every byte comes out in its place, in quoted and
// unquoted fields, at the sizes where the holding changes (one megabyte,
// the slices' ends, a last slice cut short), and a short field after a long
// one is its own.
TEST(CaptionFieldsTest, LongLinesKeepEveryByte) {
  constexpr std::size_t kMegabyte = std::size_t{1} << 20;
  const auto pattern = [](std::size_t size, std::size_t seed) {
    std::string text(size, 'a');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return text;
  };
  for (const std::size_t size : {kMegabyte, kMegabyte + 1, 3 * kMegabyte + 5, 4 * kMegabyte}) {
    SCOPED_TRACE(size);
    const std::string quoted = pattern(size, 1);
    // Spaces inside an unquoted line stay; the trailing ones go.
    std::string unquoted = pattern(size, 2);
    unquoted.replace(std::min(kMegabyte - 2, size - 10), 4, "    ");
    const CaptionFields fields =
        parse_caption_fields("1,\"" + quoted + "\"," + unquoted + "   ,short,,,,\"" + quoted);
    EXPECT_TRUE(fields.lines[0] == quoted);
    EXPECT_TRUE(fields.lines[1] == unquoted);
    EXPECT_EQ(fields.lines[2], "short");
    EXPECT_TRUE(fields.lines[6] == quoted) << "a line that runs to the file's end";
  }
}

// Whatever follows the eighth field is never read: the reading stops at its
// end (a CR LF after it included), however much more the file holds.
TEST(CaptionFieldsTest, ReadingStopsAfterTheEighthField) {
  const std::string fields = "0,\"a\",b,,,,,\"g\"  \r\n";
  Pieces pieces(fields + std::string(1000, 'x'), 1, fields.size());
  const CaptionFields read = read_caption_fields(pieces);
  EXPECT_EQ(read.lines, (CaptionLines{"a", "b", "", "", "", "", "g"}));
}

// The caption file's number field and a typed number are read by the same
// exact decimal reader, so they agree even where binary floating point
// would not: just above a half, and just below the largest value's half.
TEST(CaptionFieldsTest, NumberFieldReadsAsATypedNumber) {
  struct Row {
    const char* text;
    int value;
  } rows[] = {
      {"2.50000000000000000001", 3},
      {"32767.4999999999999999", 32767},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_caption_fields(std::string(row.text) + ",,,,,,,\r\n").number, row.value);
    const IntegerReading typed = read_integer_value(row.text);
    EXPECT_EQ(typed.status, IntegerReading::Status::kOk);
    EXPECT_EQ(typed.value, row.value);
  }
}

// The number field's text to its value: the leading numeric part, rounded
// to the nearest whole number with a half going to the even one.
TEST(CaptionFieldsTest, NumberFieldValues) {
  struct NumberCase {
    const char* text;
    std::optional<int> value;  // nullopt: overflow
  } cases[] = {
      {"", 0},
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"0.5", 0},
      {"12.6", 13},
      {".5", 0},
      {"5.", 5},
      {"1.5E1", 15},
      {"1D2", 100},
      {"2e", 2},
      {"1e-400", 0},
      {"abc", 0},
      {"12abc", 12},
      {"-", 0},
      {"32767", 32767},
      {"-32768", -32768},
      {"32767.4", 32767},
      {"-32768.5", -32768},
      {"32767.5", std::nullopt},
      {"32768", std::nullopt},
      {"-32769", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = std::string(c.text) + ",,,,,,,\r\n";
    if (c.value) {
      EXPECT_EQ(parse_caption_fields(file).number, *c.value);
    } else {
      EXPECT_THROW(parse_caption_fields(file), StepFailure);
    }
  }
}

}  // namespace
}  // namespace kestravo
