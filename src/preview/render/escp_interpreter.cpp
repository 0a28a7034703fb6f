#include "preview/render/escp_interpreter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "escp/escp_commands.h"
#include "preview/render/dot_font.h"
#include "preview/render/warning_list.h"

namespace kestravo::preview {
namespace {

using escp::describe_escape;
using escp::kAliasLetters;
using escp::kDefaultAliases;
using escp::kDensityPitch;
using escp::kMaxTabStops;
using escp::no_neighbour_dots;

constexpr unsigned char kEsc = 27;
constexpr int kCellWidth = kXStepsPerInch / 10;  // 10 characters per inch
constexpr int kFontColumnPitch = kXStepsPerInch / 60;
constexpr int kDefaultLineSpacing = kYStepsPerInch / 6;
constexpr int kDefaultTabEvery = 8;  // characters
// Where the paper stops moving (about 400,000 pages of 11 inches), far from
// the limit of the positions.
constexpr std::int64_t kLastPaperPosition = std::int64_t{1} << 30;
// ESC C: at most 22 inches, however it is given.
constexpr int kLongestForm = 22 * kYStepsPerInch;

// The twelve codes that a national set (ESC R) gives other characters, and
// what each set puts there: a byte of code page 437, or a glyph past it.
constexpr unsigned char kNationalCodes[12] = {0x23, 0x24, 0x40, 0x5b, 0x5c, 0x5d,
                                              0x5e, 0x60, 0x7b, 0x7c, 0x7d, 0x7e};
constexpr int kNationalSets = 14;
constexpr int kNational[kNationalSets][12] = {
    // USA
    {0x23, 0x24, 0x40, 0x5b, 0x5c, 0x5d, 0x5e, 0x60, 0x7b, 0x7c, 0x7d, 0x7e},
    // France
    {0x23, 0x24, 0x85, 0xf8, 0x87, kSection, 0x5e, 0x60, 0x82, 0x97, 0x8a, kDiaeresis},
    // Germany
    {0x23, 0x24, kSection, 0x8e, 0x99, 0x9a, 0x5e, 0x60, 0x84, 0x94, 0x81, 0xe1},
    // United Kingdom
    {0x9c, 0x24, 0x40, 0x5b, 0x5c, 0x5d, 0x5e, 0x60, 0x7b, 0x7c, 0x7d, 0x7e},
    // Denmark I
    {0x23, 0x24, 0x40, 0x92, kOSlashCapital, 0x8f, 0x5e, 0x60, 0x91, kOSlash, 0x86, 0x7e},
    // Sweden
    {0x23, kCurrency, 0x90, 0x8e, 0x99, 0x8f, 0x9a, 0x82, 0x84, 0x94, 0x86, 0x81},
    // Italy
    {0x23, 0x24, 0x40, 0xf8, 0x5c, 0x82, 0x5e, 0x97, 0x85, 0x95, 0x8a, 0x8d},
    // Spain I
    {0x9e, 0x24, 0x40, 0xad, 0xa5, 0xa8, 0x5e, 0x60, kDiaeresis, 0xa4, 0x7d, 0x7e},
    // Japan
    {0x23, 0x24, 0x40, 0x5b, 0x9d, 0x5d, 0x5e, 0x60, 0x7b, 0x7c, 0x7d, 0x7e},
    // Norway
    {0x23, kCurrency, 0x90, 0x92, kOSlashCapital, 0x8f, 0x9a, 0x82, 0x91, kOSlash, 0x86, 0x81},
    // Denmark II
    {0x23, 0x24, 0x90, 0x92, kOSlashCapital, 0x8f, 0x9a, 0x82, 0x91, kOSlash, 0x86, 0x81},
    // Spain II
    {0x23, 0x24, 0xa0, 0xad, 0xa5, 0xa8, 0x82, 0x60, 0xa1, 0xa4, 0xa2, 0xa3},
    // Latin America
    {0x23, 0x24, 0xa0, 0xad, 0xa5, 0xa8, 0x82, 0x81, 0xa1, 0xa4, 0xa2, 0xa3},
    // Korea
    {0x23, 0x24, 0x40, 0x5b, kWon, 0x5d, 0x5e, 0x60, 0x7b, 0x7c, 0x7d, 0x7e},
};

// The glyph of byte `c` in national set `set`.
int national_glyph(int set, unsigned char c) {
  for (int i = 0; i < 12; ++i) {
    if (kNationalCodes[i] == c) return kNational[set][i];
  }
  return c;
}

std::string inches(int steps, int per_inch) {
  std::string text = std::to_string(steps / per_inch);
  const int tenths = (steps % per_inch) * 10 / per_inch;
  if (tenths != 0) text += "." + std::to_string(tenths);
  return text;
}

// --- an image's bytes, a word or a vector at a time ---

std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The set bits of a word, without the processor's own count (which the
// generic build does not have).
int bits_of(std::uint64_t v) {
  v -= (v >> 1) & 0x5555555555555555u;
  v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
  v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return static_cast<int>((v * 0x0101010101010101u) >> 56);
}

// The first of n bytes that is not 0, or n.
int first_nonzero(const unsigned char* data, int n) {
  int i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t word = load_word(data + i);
      if (word != 0) return i + std::countr_zero(word) / 8;
    }
  }
  while (i < n && data[i] == 0) ++i;
  return i;
}

// The bits set in any of n bytes.
unsigned or_of_bytes(const unsigned char* data, int n) {
  std::uint64_t any = 0;
  int i = 0;
  for (; i + 8 <= n; i += 8) any |= load_word(data + i);
  for (; i < n; ++i) any |= data[i];
  any |= any >> 32;
  any |= any >> 16;
  any |= any >> 8;
  return static_cast<unsigned>(any & 0xff);
}

// The dots of n columns of a byte each.
std::int64_t byte_dots(const unsigned char* data, int n) {
  std::int64_t dots = 0;
  int i = 0;
  for (; i + 8 <= n; i += 8) dots += bits_of(load_word(data + i));
  for (; i < n; ++i) dots += bits_of(data[i]);
  return dots;
}

// The dots of n columns of two bytes each (the second's bit 7 the ninth pin).
std::int64_t nine_pin_dots(const unsigned char* data, int n) {
  std::int64_t dots = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    dots += bits_of(data[2 * i]) + (data[2 * i + 1] >> 7);
  }
  return dots;
}

// The dots of n columns of a byte each that follow a dot of the same pin in
// the column before.
std::int64_t neighbour_bytes(const unsigned char* data, int n) {
  std::int64_t dots = 0;
  int i = 1;
#if defined(__SSE2__)
  // Sixteen bytes at a time: the bits of each byte summed in it, the bytes
  // summed into two counts.
  const __m128i ones = _mm_set1_epi8(0x55);
  const __m128i pairs = _mm_set1_epi8(0x33);
  const __m128i nibbles = _mm_set1_epi8(0x0f);
  __m128i counts = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i - 1)));
    v = _mm_sub_epi8(v, _mm_and_si128(_mm_srli_epi16(v, 1), ones));
    v = _mm_add_epi8(_mm_and_si128(v, pairs), _mm_and_si128(_mm_srli_epi16(v, 2), pairs));
    v = _mm_and_si128(_mm_add_epi8(v, _mm_srli_epi16(v, 4)), nibbles);
    counts = _mm_add_epi64(counts, _mm_sad_epu8(v, _mm_setzero_si128()));
  }
  alignas(16) std::int64_t halves[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(halves), counts);
  dots = halves[0] + halves[1];
#endif
  for (; i + 8 <= n; i += 8) dots += bits_of(load_word(data + i) & load_word(data + i - 1));
  for (; i < n; ++i) dots += bits_of(data[i] & data[i - 1]);
  return dots;
}

// Columns of a byte each (pin 1 in bit 7) as the pins of a pass (pin 1 in
// bit 8); returns the bits set in any of the bytes.
unsigned widen_pins(const unsigned char* data, int n, std::uint16_t* pins) {
  int i = 0;
  unsigned all = 0;
#if defined(__SSE2__)
  __m128i any = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    any = _mm_or_si128(any, bytes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pins + i),
                     _mm_slli_epi16(_mm_unpacklo_epi8(bytes, zero), 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pins + i + 8),
                     _mm_slli_epi16(_mm_unpackhi_epi8(bytes, zero), 1));
  }
  alignas(16) unsigned char lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), any);
  for (const unsigned char lane : lanes) all |= lane;
#endif
  for (; i < n; ++i) {
    all |= data[i];
    pins[i] = static_cast<std::uint16_t>(data[i] << 1);
  }
  return all;
}

class Interpreter {
 public:
  Interpreter(StreamInput& in, DotSink* sink, std::vector<Dot>* dots,
              const InterpretOptions& options)
      : in_(in), sink_(sink), dots_(dots), options_(options) {
    out_.forms.push_back({0, options.form_length > 0 ? options.form_length : kPageLength});
    reset();
  }

  Printout run() {
    std::size_t cycle = 0;  // the next power cycle
    const std::vector<std::uint64_t>& cycles = options_.power_cycles;
    for (;;) {
      while (cycle < cycles.size() && cycles[cycle] < here()) ++cycle;
      in_.stop_at(cycle < cycles.size() ? cycles[cycle] : StreamInput::kNoStop);
      while (!ended_ && in_.ensure(1) > 0) step();
      if (ended_ || cycle == cycles.size() || here() != cycles[cycle]) break;
      power_cycle();
      ++cycle;
    }
    print_line();
    finish();
    return std::move(out_);
  }

 private:
  std::uint64_t here() const { return in_.offset(); }
  unsigned char take() {
    const unsigned char b = *in_.data();
    in_.consume(1);
    return b;
  }

  void warn(const std::string& kind, std::uint64_t offset,
            const std::function<std::string()>& text) {
    warnings_.add(kind, offset, text);
  }
  void warn(const std::string& kind, std::uint64_t offset, const std::string& text) {
    warnings_.add(kind, offset, [&] { return text; });
  }

  // The stream stops inside the command that began at offset; at a power
  // cycle the printer forgets the command instead.
  void ends_inside(std::uint64_t offset, const std::string& what) {
    if (in_.skip_to_stop()) return;
    warn("end", offset, "the stream ends inside " + what);
    ended_ = true;
  }

  // Switched off and on: the power-on state, the head at the left margin;
  // the unprinted line is lost, the paper stays where it was.
  void power_cycle() {
    drop_line();
    reset();
  }

  void reset() {
    line_spacing_ = kDefaultLineSpacing;
    left_ = 0;
    right_ = kHeadTravel;
    x_ = left_;
    colour_ = 0;
    italic_table_ = false;
    national_set_ = 0;
    aliases_ = kDefaultAliases;
    tabs_.clear();
    for (int column = kDefaultTabEvery; column * kCellWidth < kHeadTravel;
         column += kDefaultTabEvery) {
      tabs_.push_back(column);
    }
  }

  // Adds a pass to the line being assembled; columns are within the line.
  // The printer strikes it when the line is printed, and forgets it at CAN.
  void emit(std::int32_t x0, int pitch, const std::uint16_t* pins, int columns) {
    int first = 0;
    while (first < columns && pins[first] == 0) ++first;
    if (first == columns) return;
    unsigned all = 0;
    for (int i = first; i < columns; ++i) all |= pins[i];
    std::copy_n(pins, columns, line_space());
    add_pass(x0, pitch, columns, all, first);
  }

  // Where the next pass's pins go: past the line's, with room for the
  // longest image.
  std::uint16_t* line_space() { return line_pins_.get() + line_used_; }

  // Adds the pass whose pins are at line_space() (when they are kept) to
  // the line: `all` the pins it strikes, `first` its first column that does.
  void add_pass(std::int32_t x0, int pitch, int columns, unsigned all, int first) {
    const auto length = static_cast<std::size_t>(columns);
    // A line buffer that is full is printed, as the printer does.
    if (line_used_ + length > kLineBuffer) {
      const std::uint16_t* pins = line_space();
      print_line();
      if (keep_pins_) std::memmove(line_pins_.get(), pins, length * sizeof(std::uint16_t));
    }
    line_.push_back({{x0, y_, pitch, colour_, nullptr, columns}, all, first});
    line_used_ += length;
  }

  // The line is printed: its passes go to the sink, in the order they came.
  void print_line() {
    const std::uint16_t* pins = line_pins_.get();
    for (LinePass& line_pass : line_) {
      line_pass.pass.pins = pins;
      pins += line_pass.pass.columns;
      strike(line_pass);
    }
    drop_line();
  }
  void drop_line() {
    line_.clear();
    line_used_ = 0;
  }

  // A pass of the line being assembled, with the pins it strikes at all
  // and its first column that strikes.
  struct LinePass {
    HeadPass pass;
    unsigned all;
    int first;
  };

  // Hands a pass to the sink and sums it up.
  void strike(const LinePass& line_pass) {
    const HeadPass& pass = line_pass.pass;
    const std::int32_t x0 = pass.x0;
    const std::int32_t y = pass.y;
    const int pitch = pass.pitch;
    const int columns = pass.columns;
    const std::uint16_t* pins = pass.pins;
    const unsigned all = line_pass.all;
    const int first = line_pass.first;
    const std::int32_t top = y + kPinPitch * (8 - (static_cast<int>(std::bit_width(all)) - 1));
    const std::int32_t bottom = y + kPinPitch * (8 - std::countr_zero(all));
    if (!out_.any_dots) {
      out_.first_y = top;
      out_.last_y = bottom;
      out_.any_dots = true;
    }
    out_.first_y = std::min(out_.first_y, top);
    out_.last_y = std::max(out_.last_y, bottom);
    out_.column_pitch_gcd = std::gcd(std::gcd(out_.column_pitch_gcd, pitch), x0 + first * pitch);
    out_.y_residues |= 1u << (y % 3);
    if (pass.colour != 0) out_.colour_used = true;
    if (sink_ != nullptr) sink_->strike(pass);
    if (dots_ != nullptr) {
      for (int i = 0; i < columns; ++i) {
        for (int pin = 0; pin < 9; ++pin) {
          if (pins[i] >> (8 - pin) & 1u) {
            dots_->push_back({x0 + i * pitch, y + pin * kPinPitch, pass.colour});
          }
        }
      }
    }
  }

  // Paper forward; a stream of millions of form feeds stops at the end of
  // the paper model instead of overflowing.
  void feed_to(std::int64_t y) {
    print_line();
    y_ = static_cast<std::int32_t>(std::min(y, kLastPaperPosition));
    furthest_ = std::max(furthest_, y_);
  }

  void line_feed(int amount) {
    feed_to(std::int64_t{y_} + amount);
    x_ = left_;
  }

  void form_feed() {
    const Form& form = out_.forms.back();
    std::int64_t next = form.top;
    if (y_ >= form.top) next = form.top + ((y_ - form.top) / form.length + 1) * form.length;
    feed_to(next);
    x_ = left_;
  }

  void step() {
    const std::uint64_t start = here();
    const unsigned char b = take();
    switch (b) {
      case 0:  // NUL and BEL leave no mark
      case 7:
      case 17:  // DC1 (select the printer) changes nothing on the paper
        return;
      case 24:  // CAN: the unprinted part of the line is dropped
        drop_line();
        x_ = left_;
        return;
      case 8:  // BS: one character back, not past the left margin
        x_ = std::max<std::int64_t>(left_, x_ - kCellWidth);
        return;
      case 9:
        tab(start);
        return;
      case 10:  // LF, and VT with no vertical tabs set
      case 11:
        line_feed(line_spacing_);
        return;
      case 12:
        form_feed();
        return;
      case 13:  // CR prints the line
        print_line();
        x_ = left_;
        return;
      case kEsc:
        escape(start);
        return;
      default:
        if (b < 32 || b == 127) {
          warn("control " + std::to_string(b), start,
               "control code " + std::to_string(b) + " is not drawn; skipped it");
        } else {
          character(start, b);
        }
    }
  }

  void tab(std::uint64_t offset) {
    for (int stop : tabs_) {
      const int position = left_ + stop * kCellWidth;
      if (position > x_) {
        // A stop at the right margin is taken; only one beyond it is ignored.
        if (position <= right_) {
          x_ = position;
        } else {
          warn("tab", offset, [&] {
            return "a tab to " + inches(position, kXStepsPerInch) +
                   " inches lies beyond the right margin at " + inches(right_, kXStepsPerInch) +
                   " inches; ignored it, as the printer does";
          });
        }
        return;
      }
    }
  }

  // A character of the table in force: code page 437 from 128 (the graphics
  // table, as the printer starts), or in the italic table the characters
  // 32-126 leaning, where 128-159 and 255 have no glyph (they are drawn as
  // boxes). The national set changes twelve codes below 128 in both.
  void character(std::uint64_t offset, unsigned char c) {
    const bool italic = italic_table_ && c >= 128;
    const unsigned char base = italic ? static_cast<unsigned char>(c - 128) : c;
    const int glyph = base < 128 ? national_glyph(national_set_, base) : base;
    const bool boxed = italic && (base < 32 || base == 127);
    if (boxed && boxed_characters_++ == 0) first_boxed_ = offset;
    // A full line: the printer prints it and goes on at the next line.
    if (x_ + kCellWidth > right_) line_feed(line_spacing_);
    const auto x = static_cast<std::int32_t>(x_);
    if (boxed) {
      emit(x, kFontColumnPitch, glyph_pins(0), kCellColumns);
    } else if (italic) {
      emit(x, kFontColumnPitch / 2, italic_pins(glyph), kItalicColumns);
    } else {
      emit(x, kFontColumnPitch, glyph_pins(glyph), kCellColumns);
    }
    x_ += kCellWidth;
  }

  // ESC t: the table for 128-255, 0 italic and 1 graphics (code page 437).
  void select_table(std::uint64_t offset, unsigned char n) {
    if (n == 0 || n == '0') {
      italic_table_ = true;
    } else if (n == 1 || n == '1') {
      italic_table_ = false;
    } else {
      warn("table", offset, [&] {
        return "ESC t " + std::to_string(n) +
               " selects a character table this printer does not have; kept the one in force";
      });
    }
  }

  // ESC R: the national set, 0 (USA) to 13 (Korea).
  void select_national_set(std::uint64_t offset, unsigned char n) {
    if (n < kNationalSets) {
      national_set_ = n;
    } else {
      warn("national", offset, [&] {
        return "ESC R " + std::to_string(n) +
               " selects a national set this printer does not have; kept the one in force";
      });
    }
  }

  // Reads n parameter bytes of the command that began at offset; nullptr
  // (and the end of the stream) when they are not all there.
  const unsigned char* parameters(std::uint64_t offset, std::size_t n, unsigned char letter) {
    if (in_.ensure(n) < n) {
      ends_inside(offset, describe_escape(letter));
      return nullptr;
    }
    const unsigned char* p = in_.data();
    in_.consume(n);
    return p;
  }

  static int count_of(const unsigned char* p) { return p[0] + 256 * p[1]; }

  // Skips n bytes; false when the stream ends first.
  bool skip(std::size_t n) {
    while (n > 0) {
      const std::size_t got = in_.ensure(std::min(n, StreamInput::kWindow));
      if (got == 0) return false;
      const std::size_t step = std::min(got, n);
      in_.consume(step);
      n -= step;
    }
    return true;
  }

  void escape(std::uint64_t offset) {
    if (in_.ensure(1) == 0) {
      ends_inside(offset, "an ESC command");
      return;
    }
    const unsigned char letter = take();
    auto p1 = [&](std::size_t n) { return parameters(offset, n, letter); };
    switch (letter) {
      case '@':
        reset();
        return;
      case 'A':
        if (auto p = p1(1)) line_spacing_ = p[0] * kPinPitch;
        return;
      case '3':
        if (auto p = p1(1)) line_spacing_ = p[0];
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
      case 't':
        if (auto p = p1(1)) select_table(offset, p[0]);
        return;
      case 'R':
        if (auto p = p1(1)) select_national_set(offset, p[0]);
        return;
      case 'J':  // paper forward, the head stays where it is
        if (auto p = p1(1)) feed_to(std::int64_t{y_} + p[0]);
        return;
      case 'j':  // paper back, as far as the printer can take it
        if (auto p = p1(1)) reverse_feed(offset, p[0]);
        return;
      case 'K':
      case 'L':
      case 'Y':
      case 'Z':
        if (auto p = p1(2)) {
          image(offset, aliases_[kAliasLetters.find(static_cast<char>(letter))], count_of(p),
                false);
        }
        return;
      case '*':
        if (auto p = p1(3)) {
          const int mode = p[0];
          const int count = count_of(p + 1);
          if (mode < static_cast<int>(kDensityPitch.size())) {
            image(offset, mode, count, false);
          } else {
            skip_foreign_image(offset, mode, count);
          }
        }
        return;
      case '^':  // nine-pin image: two bytes a column, pin 9 in bit 7 of the second
        if (auto p = p1(3)) {
          const int mode = p[0];
          const int count = count_of(p + 1);
          if (mode <= 1) {
            image(offset, mode, count, true);
          } else {
            skip_foreign_image(offset, 256 + mode, count);
          }
        }
        return;
      case '?':
        if (auto p = p1(2)) {
          const auto which = kAliasLetters.find(static_cast<char>(p[0]));
          const int mode = p[1];
          const int alias = p[0];
          if (which != std::string_view::npos && mode < static_cast<int>(kDensityPitch.size())) {
            aliases_[which] = mode;
          } else {
            warn("?", offset, [&] {
              return describe_escape(letter) + " with parameters " + std::to_string(alias) + " " +
                     std::to_string(mode) + " is not a 9-pin density; ignored it";
            });
          }
        }
        return;
      case 'D':
        tab_stops(offset);
        return;
      case 'l':
        if (auto p = p1(1)) {
          const int left = p[0] * kCellWidth;
          if (left + kCellWidth <= right_) left_ = left;
        }
        return;
      case 'Q':
        if (auto p = p1(1)) right_margin(offset, p[0]);
        return;
      case '$':  // absolute position in 1/60 inch from the left margin
        if (auto p = p1(2)) {
          const int position = left_ + count_of(p) * kFontColumnPitch;
          if (position <= right_) x_ = position;
        }
        return;
      case '\\': {  // relative move in 1/120 inch, signed
        if (auto p = p1(2)) {
          const auto steps = static_cast<std::int16_t>(count_of(p));
          const std::int64_t position = x_ + std::int64_t{steps} * (kXStepsPerInch / 120);
          if (position >= left_ && position <= right_) x_ = position;
        }
        return;
      }
      case 'P':  // 10 cpi, the pitch text is drawn at anyway
        return;
      case 'U':  // unidirectional printing: the same dots, only slower
        p1(1);
        return;
      case 'r':
        if (auto p = p1(1)) select_colour(offset, p[0]);
        return;
      case 'C':
        form_length(offset);
        return;
      default:
        skip_command(offset, letter);
    }
  }

  void reverse_feed(std::uint64_t offset, int amount) {
    const std::int32_t limit = std::max(0, furthest_ - kReverseFeedLimit);
    const std::int32_t wanted = y_ - amount;
    if (wanted < limit && limit > 0) {
      warn("j", offset,
           "ESC j (27 106) takes the paper back more than 1 inch behind the furthest it has "
           "been, which the printer cannot; stopped there");
    }
    print_line();
    y_ = std::max({0, wanted, std::min(limit, y_)});
  }

  void right_margin(std::uint64_t offset, int n) {
    const int right = n * kCellWidth;
    if (right > kHeadTravel) {
      // Beyond the 8-inch line: the line ends where the head's travel does.
      warn("Q", offset, [&] {
        return "ESC Q (27 81) " + std::to_string(n) + " puts the right margin at " +
               inches(right, kXStepsPerInch) +
               " inches, beyond the 8-inch print line; the line ends at 8 inches, as on the "
               "printer";
      });
      right_ = kHeadTravel;
    } else if (right >= left_ + kCellWidth) {
      right_ = right;
    } else {
      warn("Q small", offset, [&] {
        return "ESC Q (27 81) " + std::to_string(n) +
               " puts the right margin at or left of the left margin; ignored it";
      });
    }
  }

  void select_colour(std::uint64_t offset, int n) {
    if (n >= '0' && n < '0' + kColours) n -= '0';
    if (n < kColours) {
      colour_ = n;
    } else {
      warn("r", offset, [&] {
        return "ESC r (27 114) " + std::to_string(n) + " is not one of the 7 colours; ignored it";
      });
    }
  }

  // ESC C n: n lines of the current spacing; ESC C NUL n: n inches.
  void form_length(std::uint64_t offset) {
    const unsigned char* p = parameters(offset, 1, 'C');
    if (p == nullptr) return;
    std::int64_t length = 0;
    if (p[0] == 0) {
      p = parameters(offset, 1, 'C');
      if (p == nullptr) return;
      length = std::int64_t{p[0]} * kYStepsPerInch;
    } else {
      length = std::int64_t{p[0]} * line_spacing_;
    }
    if (length <= 0 || length > kLongestForm) {
      warn("C", offset,
           "ESC C (27 67) asks for a form of no length or longer than 22 inches; ignored it");
      return;
    }
    // The paper's position becomes the top of the new form.
    std::vector<Form>& forms = out_.forms;
    if (forms.back().top == y_) {
      forms.back().length = static_cast<std::int32_t>(length);
    } else if (forms.size() < options_.max_forms) {
      forms.push_back({y_, static_cast<std::int32_t>(length)});
    }
  }

  void tab_stops(std::uint64_t offset) {
    std::vector<int> stops;
    while (true) {
      if (in_.ensure(1) == 0) {
        ends_inside(offset, "ESC D (27 68)");
        return;
      }
      const int value = take();
      // NUL ends the list; so does a value that is not above the one before.
      if (value == 0 || (!stops.empty() && value <= stops.back())) break;
      stops.push_back(value);
      if (stops.size() == kMaxTabStops) {
        if (in_.ensure(1) > 0 && *in_.data() == 0) in_.consume(1);
        break;
      }
    }
    tabs_ = std::move(stops);
  }

  void image(std::uint64_t offset, int mode, int count, bool nine_pin) {
    const int pitch = kDensityPitch[mode];
    const std::size_t column_bytes = nine_pin ? 2 : 1;
    const std::size_t available = in_.ensure(static_cast<std::size_t>(count) * column_bytes);
    const int columns = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(count), available / column_bytes));
    const unsigned char* data = in_.data();
    // The columns within the line (x_ + i * pitch <= right_) come first; the
    // rest are clipped.
    const std::int64_t room = right_ - x_;
    const int printable =
        room < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(columns, room / pitch + 1));
    if (printable < columns) {
      if (out_.clipped_columns == 0) first_clipped_ = offset;
      out_.clipped_columns += columns - printable;
      const unsigned char* clipped = data + static_cast<std::size_t>(printable) * column_bytes;
      out_.clipped_dots += nine_pin ? nine_pin_dots(clipped, columns - printable)
                                    : byte_dots(clipped, columns - printable);
    }
    if (printable > 0) {
      if (nine_pin) {
        nine_pin_pass(offset, mode, pitch, data, printable);
      } else {
        byte_pass(offset, mode, pitch, data, printable);
      }
    }
    in_.consume(static_cast<std::size_t>(columns) * column_bytes);
    x_ += std::int64_t{columns} * pitch;
    if (columns < count) {
      ends_inside(offset, "an image of " + std::to_string(count) + " columns, after " +
                              std::to_string(columns) + " of them; drew those");
    }
  }

  // The printable columns of an image of a byte a column (pin 1 in bit 7):
  // a pass of the line, its pins kept only for someone to strike them.
  void byte_pass(std::uint64_t offset, int mode, int pitch, const unsigned char* data,
                 int columns) {
    const int first = first_nonzero(data, columns);
    if (first == columns) return;
    const unsigned all = keep_pins_ ? widen_pins(data, columns, line_space())
                                    : or_of_bytes(data + first, columns - first);
    if (no_neighbour_dots(mode)) {
      note_neighbours(offset, neighbour_bytes(data + first, columns - first));
    }
    add_pass(static_cast<std::int32_t>(x_), pitch, columns, all << 1, first);
  }

  // The same for two bytes a column, pin 9 in bit 7 of the second.
  void nine_pin_pass(std::uint64_t offset, int mode, int pitch, const unsigned char* data,
                     int columns) {
    std::uint16_t* pins = line_space();
    unsigned all = 0;
    int first = columns;
    for (int i = 0; i < columns; ++i) {
      const unsigned char* at = data + static_cast<std::size_t>(i) * 2;
      const unsigned column = static_cast<unsigned>(at[0]) << 1 | at[1] >> 7;  // pin 1 in bit 8
      pins[i] = static_cast<std::uint16_t>(column);
      if (column != 0 && first == columns) first = i;
      all |= column;
    }
    if (first == columns) return;
    if (no_neighbour_dots(mode)) {
      std::int64_t neighbours = 0;
      for (int i = first + 1; i < columns; ++i) neighbours += bits_of(pins[i] & pins[i - 1]);
      note_neighbours(offset, neighbours);
    }
    add_pass(static_cast<std::int32_t>(x_), pitch, columns, all, first);
  }

  void note_neighbours(std::uint64_t offset, std::int64_t count) {
    if (count == 0) return;
    if (neighbour_dots_ == 0) first_neighbour_ = offset;
    neighbour_dots_ += count;
  }

  // An ESC * or ESC ^ density that a 9-pin printer does not have.
  void skip_foreign_image(std::uint64_t offset, int mode, int count) {
    // 24-pin densities send three bytes a column.
    const std::size_t column_bytes = (mode >= 32 && mode <= 40) ? 3 : (mode >= 256 ? 2 : 1);
    const std::size_t length = static_cast<std::size_t>(count) * column_bytes;
    warn("density " + std::to_string(mode), offset, [&] {
      return "bit-image density " + std::to_string(mode % 256) +
             " is not a 9-pin density; skipped its " + std::to_string(length) + " data bytes";
    });
    if (!skip(length)) ends_inside(offset, "a skipped image");
  }

  // Skips a command that is not drawn, with its parameters; false when the
  // stream ends inside it.
  bool skip_variable(unsigned char letter) {
    switch (letter) {
      case 'B':    // vertical tabs: up to 16, NUL-terminated
      case 'b': {  // the same for one channel, after the channel number
        std::size_t i = letter == 'b' ? 1 : 0;
        const std::size_t limit = i + 16;
        const std::size_t got = in_.ensure(limit + 1);
        while (true) {
          if (i >= got) return false;
          if (in_.data()[i] == 0) {
            in_.consume(i + 1);
            return true;
          }
          if (++i == limit) {
            in_.consume(i);
            return true;
          }
        }
      }
      case '(': {  // extended command: letter, nL nH, then that many bytes
        if (in_.ensure(3) < 3) return false;
        const std::size_t length = in_.data()[1] + 256u * in_.data()[2];
        in_.consume(3);
        return skip(length);
      }
      case '&': {  // user-defined characters: NUL first last, 12 bytes each
        if (in_.ensure(3) < 3) return false;
        const int first = in_.data()[1], last = in_.data()[2];
        in_.consume(3);
        return skip(static_cast<std::size_t>(last >= first ? (last - first + 1) * 12 : 0));
      }
      case '.': {  // raster graphics: c v h m nL nH, then the rows
        if (in_.ensure(6) < 6) return false;
        const unsigned char* h = in_.data();
        const std::size_t rows = h[3];
        const std::size_t row_bytes = (static_cast<std::size_t>(h[4] + 256 * h[5]) + 7) / 8;
        const std::size_t data = rows * row_bytes;
        const bool coded = h[0] == 1;
        in_.consume(6);
        if (!coded) return skip(data);
        // Run-length coded: a count byte below 128 is followed by that many
        // plus one bytes, one above by one byte repeated 257 - count times.
        std::size_t decoded = 0;
        while (decoded < data) {
          if (in_.ensure(1) == 0) return false;
          const unsigned n = take();
          if (n < 128) {
            decoded += n + 1;
            if (!skip(n + 1)) return false;
          } else {
            decoded += 257 - n;
            if (!skip(1)) return false;
          }
        }
        return true;
      }
      default:
        return true;
    }
  }

  void skip_command(std::uint64_t offset, unsigned char letter) {
    const int fixed = escp::fixed_parameter_bytes(letter);
    const std::string kind = "skip " + std::to_string(letter);
    if (fixed >= 0) {
      warn(kind, offset, [&] {
        return describe_escape(letter) + " is not drawn; skipped it and its " +
               std::to_string(fixed) + " parameter bytes";
      });
      if (!skip(static_cast<std::size_t>(fixed))) ends_inside(offset, describe_escape(letter));
      return;
    }
    if (escp::variable_length(letter)) {
      warn(kind, offset, [&] { return describe_escape(letter) + " is not drawn; skipped it"; });
      if (!skip_variable(letter)) ends_inside(offset, describe_escape(letter));
      return;
    }
    warn(kind, offset,
         [&] { return "unknown command " + describe_escape(letter) + "; skipped the two bytes"; });
  }

  void finish() {
    if (!in_.error().empty()) out_.read_error = in_.error();
    if (out_.clipped_columns > 0) {
      warn("clipped", first_clipped_, [&] {
        return std::to_string(out_.clipped_columns) +
               " image columns lay past the right end of the print line and were not printed (" +
               std::to_string(out_.clipped_dots) + " dots); the first here";
      });
    }
    if (neighbour_dots_ > 0) {
      warn("neighbours", first_neighbour_, [&] {
        return std::to_string(neighbour_dots_) +
               " dots follow a dot of the same pin in the next column of a double-speed or "
               "240 dpi image, which a 9-pin printer cannot print; they are drawn; the first here";
      });
    }
    if (boxed_characters_ > 0) {
      warn("boxed", first_boxed_, [&] {
        return std::to_string(boxed_characters_) +
               " characters 128-159 or 255 of the italic table (ESC t 0) have no glyph and are "
               "drawn as boxes; the first here";
      });
    }
    out_.warnings = warnings_.lines();
    if (options_.strict && !out_.warnings.empty()) {
      out_.failed = true;
      out_.error = out_.warnings.front();
    }
  }

  StreamInput& in_;
  DotSink* sink_;
  std::vector<Dot>* dots_;
  InterpretOptions options_;
  Printout out_;
  WarningList warnings_;
  bool ended_ = false;
  // The line being assembled: its passes, and their pins one after another
  // (only when a sink or the dot list is to have them).
  static constexpr std::size_t kLineBuffer = std::size_t{1} << 16;  // columns
  static constexpr std::size_t kLongestImage = 0xffff;              // columns
  bool keep_pins_ = sink_ != nullptr || dots_ != nullptr;
  std::vector<LinePass> line_;
  std::unique_ptr<std::uint16_t[]> line_pins_ =
      std::make_unique_for_overwrite<std::uint16_t[]>(kLineBuffer + kLongestImage);
  std::size_t line_used_ = 0;

  // The head's position: an image may take it past the line, as far as the
  // stream's length in columns.
  std::int64_t x_ = 0;
  std::int32_t y_ = 0;
  std::int32_t furthest_ = 0;
  int line_spacing_ = kDefaultLineSpacing;
  std::int32_t left_ = 0;
  std::int32_t right_ = kHeadTravel;
  int colour_ = 0;
  std::vector<int> tabs_;            // in characters from the left margin
  std::array<int, 4> aliases_ = {};  // ESC K, L, Y, Z densities

  std::uint64_t first_clipped_ = 0;
  std::int64_t neighbour_dots_ = 0;
  std::uint64_t first_neighbour_ = 0;
  bool italic_table_ = false;
  int national_set_ = 0;
  std::int64_t boxed_characters_ = 0;
  std::uint64_t first_boxed_ = 0;
};

}  // namespace

Printout interpret(StreamInput& input, DotSink* sink, const InterpretOptions& options) {
  return Interpreter(input, sink, nullptr, options).run();
}

Printout interpret_stream(std::string_view stream, const InterpretOptions& options) {
  StreamInput input(stream);
  std::vector<Dot> dots;
  Printout printout = Interpreter(input, nullptr, &dots, options).run();
  printout.dots = std::move(dots);
  return printout;
}

}  // namespace kestravo::preview
