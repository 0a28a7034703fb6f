// The caption file's field rules: a pure parser that turns the bytes of a
// caption file into its eight fields (a number, read and discarded, then
// caption lines 1 to 7). It reads the bytes as a stream, a piece at a time,
// and stops after the eighth field, so that what it holds is the caption
// lines and one piece of the file, however large the file is.
//
// Errors: 62 when the file ends before one of the eight fields has begun, 6
// for a number field outside -32768..32767, and whatever ErrorCode the
// source raises for a fault; all as StepFailure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestravo {

using CaptionLines = std::array<std::string, 7>;

struct CaptionFields {
  std::int16_t number = 0;  // the first field; read and discarded
  CaptionLines lines;       // caption lines 1 to 7 as lines[0] to lines[6]
};

// Where the field parser takes a caption file's bytes from, in order.
class CaptionBytes {
 public:
  virtual ~CaptionBytes() = default;
  // Fills the start of `buffer` with the file's next bytes and returns how
  // many; 0 at the file's physical end. A fault raises its ErrorCode.
  virtual std::size_t read(std::span<char> buffer) = 0;
};

// The eight fields by the field rules, read from `source` up to the end of
// the eighth field and no further. The number field's value is the number at
// the start of its text (sign, digits, a decimal point, an E or D exponent)
// as the exact decimal reader of typed numbers reads it, 0 when there is none
// ("abc" gives 0, "12abc" 12): rounded to the nearest whole number, a half
// going to the even one.
//
// `piece`, when given, is where the bytes are read to, kCaptionPieceSize at a
// time: a reader of many files keeps one instead of a new one for each file.
inline constexpr std::size_t kCaptionPieceSize = std::size_t{64} * 1024;
CaptionFields read_caption_fields(CaptionBytes& source, std::span<char> piece = {});

// The same for a whole file held in memory.
CaptionFields parse_caption_fields(std::string_view file_bytes);

// How many caption lines are printed: the number of the last non-empty line,
// or 7 when all seven are empty.
std::int16_t caption_count_of(const CaptionLines& lines);

}  // namespace kestravo
