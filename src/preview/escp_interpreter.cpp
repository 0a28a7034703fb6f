#include "preview/escp_interpreter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <optional>

#include "preview/dot_font.h"

namespace kestravo::preview {
namespace {

constexpr unsigned char kEsc = 27;
constexpr int kPinPitch = kYStepsPerInch / 72;   // 3 steps
constexpr int kCellWidth = kXStepsPerInch / 10;  // 10 characters per inch
constexpr int kFontColumnPitch = kXStepsPerInch / 60;
constexpr int kDefaultLineSpacing = kYStepsPerInch / 6;
constexpr int kDefaultTabEvery = 8;  // characters
constexpr int kMaxTabStops = 32;
// Where the paper stops moving (about 400,000 pages of 11 inches), far from
// the limit of the positions.
constexpr std::int64_t kLastPaperPosition = std::int64_t{1} << 30;
// Beyond this many, warnings are only counted.
constexpr std::size_t kMaxWarnings = 50;

// The 9-pin bit-image densities of ESC * m, m = 0 to 7, as column pitches in
// x steps: 60, 120, 120 (double speed), 240, 80, 72, 90 and 144 dpi.
constexpr std::array<int, 8> kDensityPitch = {12, 6, 6, 3, 9, 10, 8, 5};
// In double-speed 120 dpi and in 240 dpi a pin cannot fire in two
// neighbouring columns; such dots are drawn but reported.
constexpr bool no_neighbour_dots(int mode) {
  return mode == 2 || mode == 3;
}

// The densities ESC K, L, Y and Z stand for after a reset (ESC ? changes them).
constexpr std::array<int, 4> kDefaultAliases = {0, 1, 2, 3};
constexpr std::string_view kAliasLetters = "KLYZ";

std::string describe_escape(unsigned char letter) {
  std::string name = "ESC ";
  if (letter > 32 && letter < 127) {
    name += static_cast<char>(letter);
    name += " (27 " + std::to_string(letter) + ")";
  } else {
    name += std::to_string(letter);
  }
  return name;
}

// How many parameter bytes follow ESC letter for the commands that are
// skipped, where that is a fixed number; -1 for a letter that is not an ESC/P
// command at all.
int fixed_parameter_bytes(unsigned char letter) {
  switch (letter) {
    // No parameters: double width on/off (SO, SI), MSB control off, the
    // pitches and type styles (bold, emphasized, double-strike, italic,
    // 12 and 15 cpi), unidirectional off/on, perforation skip off, the
    // super/subscript off, upper control codes.
    case 14:
    case 15:
    case '#':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case '<':
    case '=':
    case '>':
    case 'E':
    case 'F':
    case 'G':
    case 'H':
    case 'M':
    case 'O':
    case 'T':
    case 'g':
      return 0;
    // One parameter: paper loading, character spacing, master select,
    // character set, 1/360 spacing, underline, vertical tab channel,
    // character table, perforation skip, international set, super/subscript,
    // unidirectional, double width, justification, proportional, double
    // height, typeface, quiet, colour, italic table, print quality, and the
    // printable code area.
    case 25:
    case ' ':
    case '!':
    case '%':
    case '+':
    case '-':
    case '/':
    case 'I':
    case 'N':
    case 'R':
    case 'S':
    case 'U':
    case 'W':
    case 'a':
    case 'i':
    case 'k':
    case 'm':
    case 'p':
    case 'q':
    case 'r':
    case 's':
    case 't':
    case 'w':
    case 'x':
      return 1;
    // Two: horizontal and vertical motion settings, horizontal motion index.
    case 'e':
    case 'f':
    case 'c':
      return 2;
    // Three: copy the character set to RAM, the pitch and point selection.
    case ':':
    case 'X':
      return 3;
    default:
      return -1;
  }
}

class Interpreter {
 public:
  Interpreter(std::string_view stream, const InterpretOptions& options)
      : in_(stream), options_(options) {
    reset();
  }

  Printout run() {
    while (pos_ < in_.size() && !out_.failed) step();
    finish();
    return std::move(out_);
  }

 private:
  unsigned char byte_at(std::size_t index) const { return static_cast<unsigned char>(in_[index]); }
  std::size_t remaining() const { return in_.size() - pos_; }

  void warn(std::size_t offset, const std::string& text) {
    if (out_.warnings.size() < kMaxWarnings) {
      out_.warnings.push_back("byte " + std::to_string(offset) + ": " + text);
    } else {
      ++unshown_warnings_;
    }
  }

  // A command that is not drawn: a warning, or with strict set the end.
  void skipped(std::size_t offset, const std::string& what) {
    if (options_.strict) {
      out_.failed = true;
      out_.error = "byte " + std::to_string(offset) + ": " + what;
      return;
    }
    warn(offset, what);
  }

  // The stream stops inside the command that began at offset.
  void ends_inside(std::size_t offset, const std::string& what) {
    warn(offset, "the stream ends inside " + what);
    pos_ = in_.size();
  }

  void reset() {
    line_spacing_ = kDefaultLineSpacing;
    left_ = 0;
    right_ = kHeadTravel;
    x_ = left_;
    aliases_ = kDefaultAliases;
    tabs_.clear();
    for (int column = kDefaultTabEvery; column * kCellWidth < kHeadTravel;
         column += kDefaultTabEvery) {
      tabs_.push_back(column);
    }
  }

  void dot(std::int32_t x, std::int32_t y) { out_.dots.push_back({x, y}); }
  void printed_with_pitch(int pitch) {
    out_.column_pitch_gcd = std::gcd(out_.column_pitch_gcd, pitch);
  }

  // Paper forward; a stream of millions of form feeds stops at the end of
  // the paper model instead of overflowing.
  void feed_to(std::int64_t y) { y_ = static_cast<std::int32_t>(std::min(y, kLastPaperPosition)); }

  void line_feed(int amount) {
    feed_to(std::int64_t{y_} + amount);
    x_ = left_;
  }

  void step() {
    const std::size_t start = pos_;
    const unsigned char b = byte_at(pos_++);
    switch (b) {
      case 0:  // NUL and BEL leave no mark
      case 7:
        return;
      case 8:  // BS: one character back, not past the left margin
        x_ = std::max(left_, x_ - kCellWidth);
        return;
      case 9:
        tab();
        return;
      case 10:  // LF, and VT with no vertical tabs set
      case 11:
        line_feed(line_spacing_);
        return;
      case 12:  // FF: top of the next form
        feed_to((std::int64_t{y_} / kPageLength + 1) * kPageLength);
        x_ = left_;
        return;
      case 13:
        x_ = left_;
        return;
      case kEsc:
        escape(start);
        return;
      default:
        if (b < 32 || b == 127) {
          skipped(start, "control code " + std::to_string(b) + " is not drawn; skipped it");
        } else {
          character(start, b);
        }
    }
  }

  void tab() {
    for (int stop : tabs_) {
      const int position = left_ + stop * kCellWidth;
      if (position > x_) {
        if (position < right_) x_ = position;
        return;
      }
    }
  }

  void character(std::size_t offset, unsigned char c) {
    if (!has_own_glyph(c)) {
      if (boxed_characters_++ == 0) first_boxed_ = offset;
    }
    // A full line: the printer prints it and goes on at the next line.
    if (x_ + kCellWidth > right_) line_feed(line_spacing_);
    bool printed = false;
    for (int row = 0; row < kGlyphRows; ++row) {
      for (int column = 0; column < kGlyphColumns; ++column) {
        if (glyph_dot(c, row, column)) {
          dot(x_ + column * kFontColumnPitch, y_ + row * kPinPitch);
          printed = true;
        }
      }
    }
    if (printed) printed_with_pitch(kFontColumnPitch);
    x_ += kCellWidth;
  }

  // Reads n parameter bytes of the command that began at offset; nullopt
  // (and the end of the stream) when they are not all there.
  std::optional<std::string_view> parameters(std::size_t offset, std::size_t n,
                                             unsigned char letter) {
    if (remaining() < n) {
      ends_inside(offset, describe_escape(letter));
      return std::nullopt;
    }
    std::string_view p = in_.substr(pos_, n);
    pos_ += n;
    return p;
  }

  static int count_of(std::string_view p, std::size_t at) {
    return static_cast<unsigned char>(p[at]) + 256 * static_cast<unsigned char>(p[at + 1]);
  }

  void escape(std::size_t offset) {
    if (remaining() == 0) {
      ends_inside(offset, "an ESC command");
      return;
    }
    const unsigned char letter = byte_at(pos_++);
    auto p1 = [&](std::size_t n) { return parameters(offset, n, letter); };
    switch (letter) {
      case '@':
        reset();
        return;
      case 'A':
        if (auto p = p1(1)) line_spacing_ = static_cast<unsigned char>((*p)[0]) * kPinPitch;
        return;
      case '3':
        if (auto p = p1(1)) line_spacing_ = static_cast<unsigned char>((*p)[0]);
        return;
      case '2':
        line_spacing_ = kDefaultLineSpacing;
        return;
      case '0':
        line_spacing_ = kYStepsPerInch / 8;
        return;
      case '1':
        line_spacing_ = 7 * kPinPitch;
        return;
      case 'J':  // paper forward, the head stays where it is
        if (auto p = p1(1)) feed_to(std::int64_t{y_} + static_cast<unsigned char>((*p)[0]));
        return;
      case 'j':  // paper back
        if (auto p = p1(1)) y_ = std::max(0, y_ - static_cast<unsigned char>((*p)[0]));
        return;
      case 'K':
      case 'L':
      case 'Y':
      case 'Z':
        if (auto p = p1(2)) {
          image(offset, aliases_[kAliasLetters.find(static_cast<char>(letter))], count_of(*p, 0),
                false);
        }
        return;
      case '*':
        if (auto p = p1(3)) {
          const int mode = static_cast<unsigned char>((*p)[0]);
          if (mode < static_cast<int>(kDensityPitch.size())) {
            image(offset, mode, count_of(*p, 1), false);
          } else {
            skip_foreign_image(offset, mode, count_of(*p, 1));
          }
        }
        return;
      case '^':  // nine-pin image: two bytes a column, pin 9 in bit 7 of the second
        if (auto p = p1(3)) {
          const int mode = static_cast<unsigned char>((*p)[0]);
          if (mode <= 1) {
            image(offset, mode, count_of(*p, 1), true);
          } else {
            skip_foreign_image(offset, 256 + mode, count_of(*p, 1));
          }
        }
        return;
      case '?':
        if (auto p = p1(2)) {
          const auto which = kAliasLetters.find((*p)[0]);
          const int mode = static_cast<unsigned char>((*p)[1]);
          if (which != std::string_view::npos && mode < static_cast<int>(kDensityPitch.size())) {
            aliases_[which] = mode;
          } else {
            skipped(offset, describe_escape(letter) + " with parameters " +
                                std::to_string(static_cast<unsigned char>((*p)[0])) + " " +
                                std::to_string(mode) + " is not a 9-pin density; ignored it");
          }
        }
        return;
      case 'D':
        tab_stops(offset);
        return;
      case 'l':
        if (auto p = p1(1)) {
          const int left = static_cast<unsigned char>((*p)[0]) * kCellWidth;
          if (left + kCellWidth <= right_) left_ = left;
        }
        return;
      case 'Q':
        if (auto p = p1(1)) {
          const int right = static_cast<unsigned char>((*p)[0]) * kCellWidth;
          if (right >= left_ + kCellWidth && right <= kHeadTravel) right_ = right;
        }
        return;
      case '$':  // absolute position in 1/60 inch from the left margin
        if (auto p = p1(2)) {
          const int position = left_ + count_of(*p, 0) * kFontColumnPitch;
          if (position < right_) x_ = position;
        }
        return;
      case '\\': {  // relative move in 1/120 inch, signed
        if (auto p = p1(2)) {
          const auto steps = static_cast<std::int16_t>(count_of(*p, 0));
          const int position = x_ + steps * (kXStepsPerInch / 120);
          if (position >= left_ && position < right_) x_ = position;
        }
        return;
      }
      case 'P':  // 10 cpi, the pitch text is drawn at anyway
        return;
      default:
        skip_command(offset, letter);
    }
  }

  void tab_stops(std::size_t offset) {
    std::vector<int> stops;
    while (true) {
      if (remaining() == 0) {
        ends_inside(offset, "ESC D (27 68)");
        return;
      }
      const int value = byte_at(pos_++);
      // NUL ends the list; so does a value that is not above the one before.
      if (value == 0 || (!stops.empty() && value <= stops.back())) break;
      stops.push_back(value);
      if (stops.size() == kMaxTabStops) {
        if (remaining() > 0 && byte_at(pos_) == 0) ++pos_;
        break;
      }
    }
    tabs_ = std::move(stops);
  }

  void image(std::size_t offset, int mode, int count, bool nine_pin) {
    const int pitch = kDensityPitch[mode];
    const std::size_t column_bytes = nine_pin ? 2 : 1;
    const int columns = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(count), remaining() / column_bytes));
    std::array<int, 9> last_fired;
    last_fired.fill(-2);
    bool printed = false;
    for (int i = 0; i < columns; ++i) {
      const std::size_t at = pos_ + static_cast<std::size_t>(i) * column_bytes;
      const unsigned pins = static_cast<unsigned>(byte_at(at)) << 1 |
                            (nine_pin ? byte_at(at + 1) >> 7 : 0u);  // pin 1 in bit 8
      const std::int32_t x = x_ + i * pitch;
      if (x >= right_) {
        if (out_.clipped_columns++ == 0) first_clipped_ = offset;
        out_.clipped_dots += std::popcount(pins);
        continue;
      }
      for (int pin = 0; pin < 9; ++pin) {
        if ((pins >> (8 - pin) & 1u) == 0) continue;
        dot(x, y_ + pin * kPinPitch);
        printed = true;
        if (no_neighbour_dots(mode)) {
          if (last_fired[pin] == i - 1 && neighbour_dots_++ == 0) first_neighbour_ = offset;
          last_fired[pin] = i;
        }
      }
    }
    if (printed) printed_with_pitch(pitch);
    pos_ += static_cast<std::size_t>(columns) * column_bytes;
    x_ += columns * pitch;
    if (columns < count) {
      ends_inside(offset, "an image of " + std::to_string(count) + " columns, after " +
                              std::to_string(columns) + " of them; drew those");
    }
  }

  // An ESC * or ESC ^ density that a 9-pin printer does not have.
  void skip_foreign_image(std::size_t offset, int mode, int count) {
    // 24-pin densities send three bytes a column.
    const std::size_t column_bytes = (mode >= 32 && mode <= 40) ? 3 : (mode >= 256 ? 2 : 1);
    const std::size_t length = static_cast<std::size_t>(count) * column_bytes;
    skipped(offset, "bit-image density " + std::to_string(mode % 256) +
                        " is not a 9-pin density; skipped its " + std::to_string(length) +
                        " data bytes");
    if (out_.failed) return;
    if (remaining() < length) {
      ends_inside(offset, "a skipped image");
      return;
    }
    pos_ += length;
  }

  // Parameter bytes of the skipped commands whose length depends on their
  // data; nullopt when the stream ends before the length is known.
  std::optional<std::size_t> variable_parameter_bytes(unsigned char letter) {
    auto at = [&](std::size_t i) { return byte_at(pos_ + i); };
    switch (letter) {
      case 'C':  // form length: n lines, or NUL and n inches
        if (remaining() < 1) return std::nullopt;
        return at(0) == 0 ? 2 : 1;
      case 'B':    // vertical tabs: up to 16, NUL-terminated
      case 'b': {  // the same for one channel, after the channel number
        std::size_t i = letter == 'b' ? 1 : 0;
        const std::size_t limit = i + 16;
        while (true) {
          if (i >= remaining()) return std::nullopt;
          if (at(i) == 0) return i + 1;
          if (++i == limit) return i;
        }
      }
      case '(':  // extended command: letter, nL nH, then that many bytes
        if (remaining() < 3) return std::nullopt;
        return 3 + static_cast<std::size_t>(at(1) + 256 * at(2));
      case '&': {  // user-defined characters: NUL first last, 12 bytes each
        if (remaining() < 3) return std::nullopt;
        const int first = at(1), last = at(2);
        return 3 + static_cast<std::size_t>(last >= first ? (last - first + 1) * 12 : 0);
      }
      case '.': {  // raster graphics: c v h m nL nH, then the rows
        if (remaining() < 6) return std::nullopt;
        const std::size_t rows = at(3);
        const std::size_t row_bytes = (static_cast<std::size_t>(at(4) + 256 * at(5)) + 7) / 8;
        std::size_t data = rows * row_bytes;
        if (at(0) != 1) return 6 + data;
        // Run-length coded: a count byte below 128 is followed by that many
        // plus one bytes, one above by one byte repeated 257 - count times.
        std::size_t i = 6, decoded = 0;
        while (decoded < data) {
          if (i >= remaining()) return std::nullopt;
          const unsigned n = at(i);
          if (n < 128) {
            decoded += n + 1;
            i += 1 + n + 1;
          } else {
            decoded += 257 - n;
            i += 2;
          }
        }
        return i;
      }
      default:
        return 0;
    }
  }

  void skip_command(std::size_t offset, unsigned char letter) {
    std::size_t length;
    const int fixed = fixed_parameter_bytes(letter);
    if (fixed >= 0) {
      length = static_cast<std::size_t>(fixed);
    } else if (std::string_view("CBb(&.").find(static_cast<char>(letter)) !=
               std::string_view::npos) {
      auto variable = variable_parameter_bytes(letter);
      if (!variable) {
        skipped(offset, describe_escape(letter) + " is not drawn");
        if (!out_.failed) ends_inside(offset, describe_escape(letter));
        return;
      }
      length = *variable;
    } else {
      skipped(offset, "unknown command " + describe_escape(letter) + "; skipped the two bytes");
      return;
    }
    skipped(offset, describe_escape(letter) + " is not drawn; skipped it and its " +
                        std::to_string(length) + " parameter bytes");
    if (out_.failed) return;
    if (remaining() < length) {
      ends_inside(offset, describe_escape(letter));
      return;
    }
    pos_ += length;
  }

  void finish() {
    if (out_.failed) return;
    if (out_.clipped_columns > 0) {
      warn(first_clipped_, std::to_string(out_.clipped_columns) +
                               " image columns lay past the right end of the print line and "
                               "were not printed (" +
                               std::to_string(out_.clipped_dots) + " dots); the first here");
    }
    if (neighbour_dots_ > 0) {
      warn(first_neighbour_, std::to_string(neighbour_dots_) +
                                 " dots follow a dot of the same pin in the next column of a "
                                 "double-speed or 240 dpi image, which a 9-pin printer cannot "
                                 "print; they are drawn; the first here");
    }
    if (boxed_characters_ > 0) {
      warn(first_boxed_, std::to_string(boxed_characters_) +
                             " characters outside 32-126 are drawn as boxes; the first here");
    }
    if (unshown_warnings_ > 0) {
      out_.warnings.push_back(std::to_string(unshown_warnings_) + " more warnings not shown");
    }
  }

  std::string_view in_;
  InterpretOptions options_;
  std::size_t pos_ = 0;
  Printout out_;

  std::int32_t x_ = 0;
  std::int32_t y_ = 0;
  int line_spacing_ = kDefaultLineSpacing;
  std::int32_t left_ = 0;
  std::int32_t right_ = kHeadTravel;
  std::vector<int> tabs_;            // in characters from the left margin
  std::array<int, 4> aliases_ = {};  // ESC K, L, Y, Z densities

  std::size_t first_clipped_ = 0;
  std::int64_t neighbour_dots_ = 0;
  std::size_t first_neighbour_ = 0;
  std::int64_t boxed_characters_ = 0;
  std::size_t first_boxed_ = 0;
  std::int64_t unshown_warnings_ = 0;
};

}  // namespace

Printout interpret_stream(std::string_view stream, const InterpretOptions& options) {
  return Interpreter(stream, options).run();
}

}  // namespace kestravo::preview
