// A printer's command reader, one byte at a time: where it stands between
// two bytes of a stream, as a small value that can be copied, compared and
// advanced. It reads every command of the table (escp_commands.h) to its
// full length, images and commands of variable length included, and any
// other ESC x as the two bytes alone. It never fails, whatever the bytes.
#pragma once

#include <array>
#include <cstdint>

namespace kestravo::escp {

struct ReaderState {
  enum class Step : std::uint8_t {
    kText,        // outside any command
    kEscape,      // after a lone ESC
    kHeader,      // the fixed head of `letter` (its count, mode, ...): `have` bytes of it read
    kSkip,        // `remaining` bytes to come (parameters, image columns, data), then text
    kList,        // tab stops: at most `remaining` more; for ESC D `header[0]` is the last one
    kRunCount,    // run-length coded raster data: a count byte to come, `left` bytes to decode
    kRunLiteral,  // `remaining` literal bytes of a run to come, then `left` to decode
  };
  Step step = Step::kText;
  unsigned char letter = 0;  // the command being read
  std::uint8_t have = 0;
  std::array<std::uint8_t, 6> header{};
  std::uint32_t remaining = 0;
  std::uint32_t left = 0;

  bool in_text() const { return step == Step::kText; }
  // Bytes to come of which the value does not matter, then text: a run of
  // them (image columns, mostly) may be passed over at once.
  bool skipping() const { return step == Step::kSkip; }
  // Whether the command being read prints a bit image (ESC K, L, Y, Z, *, ^
  // and raster graphics).
  bool in_image() const;

  // The state after `byte`.
  static ReaderState advance(ReaderState state, unsigned char byte);
  // The state after `count` bytes of a run of skipped bytes (at most
  // `remaining`).
  void skip(std::uint32_t count);

  friend bool operator==(const ReaderState&, const ReaderState&) = default;
};

}  // namespace kestravo::escp
