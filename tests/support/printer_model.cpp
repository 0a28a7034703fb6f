/*
 * Turns a printer byte stream into a set of dots that can be compared. print_on_model runs the
 * interpreter, whose head passes reach a DotPicture through ModelSink. A pass that lies wholly on
 * the cell grid sets bits directly; any other is struck dot by dot, and dots off the grid go to a
 * sorted list. Position alone decides where a dot is kept, so the same dots give equal pictures in
 * whatever order they were struck.
 */
#include "support/printer_model.h"

#include <algorithm>

#include "preview/render/escp_interpreter.h"

namespace kestravo::test_support {

void DotPicture::strike_off_grid(std::int32_t x, std::int32_t y) {
  // Each half goes through uint32_t first, so that a negative y does not spread its sign bits over
  // x.
  const std::uint64_t key = static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32 |
                            static_cast<std::uint32_t>(y);
  const auto at = std::lower_bound(off_grid_.begin(), off_grid_.end(), key);
  if (at == off_grid_.end() || *at != key) off_grid_.insert(at, key);
}

void DotPicture::strike(std::int32_t x, std::int32_t y) {
  if (x < 0 || y < 0 || x % kCellX != 0 || y % kCellY != 0) {
    strike_off_grid(x, y);
    return;
  }
  const auto column = static_cast<std::size_t>(x / kCellX);
  // A row has 16 words of 64 columns. For x 390 and y 6 the column is 65 and the row 2, so this is
  // word 2 * 16 + 1 = 33, bit 1.
  const std::size_t word = static_cast<std::size_t>(y / kCellY) * kRowWords + column / 64;
  if (word >= bits_.size()) bits_.resize(word + kRowWords, 0);
  bits_[word] |= std::uint64_t{1} << (column % 64);
}

void DotPicture::strike(const preview::HeadPass& pass) {
  const bool on_grid = pass.y >= 0 && pass.y % kCellY == 0 && pass.x0 >= 0 &&
                       pass.x0 % kCellX == 0 && pass.pitch % kCellX == 0 &&
                       preview::kPinPitch % kCellY == 0;
  if (!on_grid) {
    for (int i = 0; i < pass.columns; ++i) {
      for (int pin = 0; pin < 9; ++pin) {
        // Bit 8 is the top pin and bit 0 the ninth, the lowest on the paper.
        if ((pass.pins[i] >> (8 - pin) & 1U) != 0) {
          strike(pass.x0 + i * pass.pitch, pass.y + pin * preview::kPinPitch);
        }
      }
    }
    return;
  }
  const auto top = static_cast<std::size_t>(pass.y / kCellY);
  constexpr std::size_t kPinRows = preview::kPinPitch / kCellY;
  // One past the row of the ninth pin, which lies eight pin gaps below the first. Growth at least
  // doubles the grid, so that passes down a page do not copy it each time.
  const std::size_t end = (top + 8 * kPinRows + 1) * kRowWords;
  if (end > bits_.size()) bits_.resize(std::max(end, 2 * bits_.size()), 0);
  const auto first = static_cast<std::size_t>(pass.x0 / kCellX);
  const auto step = static_cast<std::size_t>(pass.pitch / kCellX);
  for (int i = 0; i < pass.columns; ++i) {
    const unsigned pins = pass.pins[i];
    if (pins == 0) continue;
    const std::size_t column = first + static_cast<std::size_t>(i) * step;
    const std::uint64_t bit = std::uint64_t{1} << (column % 64);
    std::uint64_t* word = bits_.data() + top * kRowWords + column / 64;
    for (int pin = 0; pin < 9; ++pin) {
      if ((pins >> (8 - pin) & 1U) != 0)
        word[static_cast<std::size_t>(pin) * kPinRows * kRowWords] |= bit;
    }
  }
}

namespace {
// The words of a grid without the empty rows at its end.
std::size_t used_words(const std::vector<std::uint64_t>& bits) {
  // Grids grow by different steps, so two equal pictures may differ in size by trailing zeros.
  std::size_t n = bits.size();
  while (n > 0 && bits[n - 1] == 0) --n;
  return n;
}
}  // namespace

bool operator==(const DotPicture& a, const DotPicture& b) {
  const std::size_t n = used_words(a.bits_);
  return n == used_words(b.bits_) &&
         std::equal(a.bits_.begin(), a.bits_.begin() + static_cast<std::ptrdiff_t>(n),
                    b.bits_.begin()) &&
         a.off_grid_ == b.off_grid_;
}

std::size_t DotPicture::count() const {
  std::size_t n = off_grid_.size();
  for (const std::uint64_t word : bits_) n += static_cast<std::size_t>(__builtin_popcountll(word));
  return n;
}

std::int64_t first_difference(const DotPicture& a, const DotPicture& b) {
  const std::size_t n = std::max(a.bits_.size(), b.bits_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t wa = i < a.bits_.size() ? a.bits_[i] : 0;
    const std::uint64_t wb = i < b.bits_.size() ? b.bits_[i] : 0;
    // Word 33 is in row 33 / 16 = 2, which gives y = 2 * 3 = 6.
    if (wa != wb) return static_cast<std::int64_t>(i / DotPicture::kRowWords * DotPicture::kCellY);
  }
  return -1;
}

namespace {
class ModelSink : public preview::DotSink {
 public:
  explicit ModelSink(DotPicture& picture) : picture_(picture) {}
  void strike(const preview::HeadPass& pass) override { picture_.strike(pass); }

 private:
  DotPicture& picture_;
};
}  // namespace

DotPicture print_on_model(std::string_view stream, const std::vector<std::uint64_t>& power_cycles) {
  DotPicture picture;
  ModelSink sink(picture);
  preview::StreamInput input(stream);
  preview::InterpretOptions options;
  options.power_cycles = power_cycles;
  preview::interpret(input, &sink, options);
  return picture;
}

}  // namespace kestravo::test_support
