#include "preview/page_render.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>

namespace kestravo::preview {
namespace {

constexpr double kMmPerInch = 25.4;
// A pin strike's ink: optical density kPeakDensity at the centre, falling off
// as a Gaussian of kInkSigmaMm: 90% ink 0.32 mm across, half 0.45 mm across.
// Where the ink would be fainter than 1/1024 it is left out (kInkReachMm
// from the centre), so that blank paper stays exactly white.
constexpr double kPeakDensity = 8.0;
constexpr double kInkSigmaMm = 0.1017;
const double kInkReachMm = kInkSigmaMm * std::sqrt(2 * std::log(1024 * kPeakDensity));
// Paper kept above the first dot and below the last in a strip: 1/4 inch.
constexpr int kStripMargin = kYStepsPerInch / 4;
// The most rows a picture may have (the PNG library's limit).
constexpr std::int64_t kMaxPictureRows = 1000000;

// The dot rows kept: a ring of 1/216-inch rows, each a bit a 1/720-inch
// position, for each ribbon band drawn.
constexpr int kRingRows = 512;
constexpr int kWords = (kHeadTravel + 1 + 63) / 64;
static_assert(kRingRows > kReverseFeedLimit + kLowestPin + 32);

// Density to pixel value: 255 e^-density, by a table of kLutSteps a unit.
constexpr int kLutSteps = 256;
constexpr int kLutSize = 16 * kLutSteps;

// The pixel loops: straight arithmetic whose every comparison a fuzzer's
// coverage would otherwise count, for nothing it can learn from.
// Where the compiler can, the sums also get a version for AVX2 processors,
// chosen when the program starts.
#if defined(__clang__)
#define KESTRAVO_PIXEL_LOOP __attribute__((no_sanitize("coverage")))
#define KESTRAVO_WIDE_SUM KESTRAVO_PIXEL_LOOP
#elif defined(__GNUC__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define KESTRAVO_PIXEL_LOOP
#define KESTRAVO_WIDE_SUM __attribute__((target_clones("avx2", "default")))
#else
#define KESTRAVO_PIXEL_LOOP
#define KESTRAVO_WIDE_SUM
#endif

KESTRAVO_WIDE_SUM void add_weighted(float* __restrict sum, const float* __restrict values,
                                    float weight, int first, int end) {
  for (int c = first; c < end; ++c) sum[c] += weight * values[c];
}

KESTRAVO_WIDE_SUM void add_span(float* __restrict out, const float* __restrict values, int n) {
  for (int o = 0; o < n; ++o) out[o] += values[o];
}

KESTRAVO_PIXEL_LOOP void to_grey(const float* density, const std::uint8_t* lut, std::uint8_t* out,
                                 int first, int end) {
  for (int c = first; c < end; ++c) {
    const float scaled = density[c] * kLutSteps;
    out[c] = lut[scaled >= kLutSize - 1 ? kLutSize - 1 : static_cast<std::size_t>(scaled)];
  }
}

KESTRAVO_PIXEL_LOOP void to_rgb(const float* black, const float* magenta, const float* cyan,
                                const float* yellow, const std::uint8_t* lut, std::uint8_t* out,
                                int first, int end) {
  auto value = [&](float density) {
    const float scaled = density * kLutSteps;
    return lut[scaled >= kLutSize - 1 ? kLutSize - 1 : static_cast<std::size_t>(scaled)];
  };
  for (int c = first; c < end; ++c) {
    out[std::ptrdiff_t{3} * c] = value(black[c] + cyan[c]);
    out[std::ptrdiff_t{3} * c + 1] = value(black[c] + magenta[c]);
    out[std::ptrdiff_t{3} * c + 2] = value(black[c] + yellow[c]);
  }
}

// The ink of one dot row's bits, added into values (see horizontal()); the
// entries touched widen [*low, *high).
KESTRAVO_PIXEL_LOOP void ink_of_bits(const std::uint64_t* words, int words_count,
                                     const float* table, int span, int k, float* values, int* low,
                                     int* high) {
  for (int w = 0; w < words_count; ++w) {
    const std::uint64_t v = words[w];
    if (v == 0) continue;
    for (int i = 0; i < 8; ++i) {
      const unsigned byte = static_cast<unsigned>(v >> (8 * i)) & 0xFFu;
      if (byte == 0) continue;
      const int x = (w * 8 + i) * 8;
      const int base = x * k / 10;
      const int phase = x * k % 10;
      add_span(values + base, table + (static_cast<std::size_t>(phase) * 256 + byte) * span, span);
      *low = std::min(*low, base);
      *high = std::max(*high, base + span);
    }
  }
}

// Grid drawing: the bits of a dot row as pixels `step` positions wide; each
// pixel with a bit gets `mark` or'ed in.
KESTRAVO_PIXEL_LOOP void mark_bits(const std::uint64_t* words, int words_count, int step, int width,
                                   std::uint8_t mark, std::uint8_t* pixels) {
  for (int w = 0; w < words_count; ++w) {
    for (std::uint64_t v = words[w]; v != 0; v &= v - 1) {
      const int column = (w * 64 + std::countr_zero(v)) / step;
      if (column < width) pixels[column] |= mark;
    }
  }
}

// The ribbon bands struck at each grid pixel as its grey or RGB value.
KESTRAVO_PIXEL_LOOP void bands_to_pixels(const std::uint8_t* bands, int width, bool colour,
                                         std::uint8_t* out) {
  for (int c = 0; c < width; ++c) {
    const unsigned b = bands[c];
    if (!colour) {
      out[c] = b ? 0 : 255;
      continue;
    }
    std::uint8_t* px = out + 3 * static_cast<std::size_t>(c);
    px[0] = (b & (kBlackBand | kCyanBand)) ? 0 : 255;
    px[1] = (b & (kBlackBand | kMagentaBand)) ? 0 : 255;
    px[2] = (b & (kBlackBand | kYellowBand)) ? 0 : 255;
  }
}

// Spreads every bit of v over all the bits of the result (a 64-bit finaliser),
// so that any few bits of it tell values apart.
std::uint64_t mix(std::uint64_t v) {
  v ^= v >> 30;
  v *= 0xBF58476D1CE4E5B9u;
  v ^= v >> 27;
  v *= 0x94D049BB133111EBu;
  return v ^ (v >> 31);
}

int paper_width(int x_dpi) {
  return (17 * x_dpi + 1) / 2;
}  // 8.5 inches, rounded up

// The ink's tables at 72k dpi, made once for each resolution.
struct InkTables {
  int reach_px = 0;               // pixels from a dot's centre to the last of its ink
  std::int64_t reach_units = 0;   // the same down, in 1/(2k) y steps
  int span = 0;                   // pixels a byte of a dot row inks
  int pad = 0;                    // pixels kept left of the paper
  std::vector<float> vertical;    // by distance in 1/(2k) y steps, the peak density in
  std::vector<float> table;       // [phase][byte][span]
  std::vector<std::uint8_t> lut;  // density to pixel value
};

InkTables make_ink_tables(int k) {
  InkTables t;
  const double mm_per_pixel = kMmPerInch / (72.0 * k);
  const double two_sigma2 = 2 * kInkSigmaMm * kInkSigmaMm;
  t.reach_px = static_cast<int>(std::ceil(kInkReachMm / mm_per_pixel));
  t.reach_units = static_cast<std::int64_t>(kInkReachMm / kMmPerInch * kYStepsPerInch * 2 * k);
  const double mm_per_unit = kMmPerInch / kYStepsPerInch / (2 * k);
  t.vertical.resize(static_cast<std::size_t>(2 * t.reach_units + 1));
  for (std::int64_t d = -t.reach_units; d <= t.reach_units; ++d) {
    const double mm = static_cast<double>(d) * mm_per_unit;
    t.vertical[static_cast<std::size_t>(d + t.reach_units)] =
        static_cast<float>(kPeakDensity * std::exp(-mm * mm / two_sigma2));
  }
  // Horizontal: the ink of the 8 positions of a byte of a dot row, on the
  // pixels around where the byte starts, for each phase of that start (the
  // start is 8j x steps, so the phase, 8jk mod 10, is even).
  t.span = 2 * (t.reach_px + 1) + (7 * k + 9) / 10 + 1;
  t.pad = t.reach_px + 1;
  const int span = t.span;
  t.table.assign(static_cast<std::size_t>(10) * 256 * span, 0.0f);
  for (int phase = 0; phase < 10; phase += 2) {
    float* single = &t.table[static_cast<std::size_t>(phase) * 256 * span];
    for (int bit = 0; bit < 8; ++bit) {
      float* row = single + static_cast<std::size_t>(1u << bit) * span;
      const double centre = (phase + bit * k) / 10.0;  // pixels from the byte's base pixel
      for (int o = 0; o < span; ++o) {
        const double distance = (o - t.pad + 0.5 - centre) * mm_per_pixel;
        const double value = std::exp(-distance * distance / two_sigma2);
        row[o] = value * kPeakDensity >= 1.0 / 1024 ? static_cast<float>(value) : 0.0f;
      }
    }
    for (int byte = 1; byte < 256; ++byte) {
      if (std::has_single_bit(static_cast<unsigned>(byte))) continue;
      const int low = byte & -byte;
      float* row = single + static_cast<std::size_t>(byte) * span;
      const float* a = single + static_cast<std::size_t>(low) * span;
      const float* b = single + static_cast<std::size_t>(byte - low) * span;
      for (int o = 0; o < span; ++o) row[o] = a[o] + b[o];
    }
  }
  t.lut.resize(kLutSize);
  for (int i = 0; i < kLutSize; ++i) {
    t.lut[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(std::lround(255.0 * std::exp(-double(i) / kLutSteps)));
  }
  t.lut[kLutSize - 1] = 0;
  return t;
}

const InkTables& ink_tables(int k) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<InkTables>> made;
  std::lock_guard lock(mutex);
  auto& tables = made[k];
  if (!tables) tables = std::make_unique<InkTables>(make_ink_tables(k));
  return *tables;
}

}  // namespace

void OffGridCounter::strike(const HeadPass& pass) {
  for (int i = 0; i < pass.columns; ++i) {
    if (pass.pins[i] != 0 && (pass.x0 + i * pass.pitch) % step_ != 0) {
      count_ += std::popcount(static_cast<unsigned>(pass.pins[i]));
    }
  }
}

Layout lay_out(const Printout& printout, const RenderSettings& settings,
               std::int64_t off_grid_dots) {
  Layout layout;
  Frame frame;
  frame.colour = printout.colour_used;
  const int k = settings.dpi / 72;
  if (settings.grid) {
    if (settings.grid_x_dpi > 0) {
      assert(kXStepsPerInch % settings.grid_x_dpi == 0);
      layout.grid_x_step = kXStepsPerInch / settings.grid_x_dpi;
      if (off_grid_dots > 0) {
        layout.warnings.push_back(std::to_string(off_grid_dots) +
                                  " dots lie between the columns of a " +
                                  std::to_string(settings.grid_x_dpi) +
                                  " dpi grid and are drawn at the column to their left");
      }
    } else {
      const int step = std::gcd(kXStepsPerInch, printout.column_pitch_gcd);
      layout.grid_x_step = step == 0 || step == kXStepsPerInch ? kXStepsPerInch / 60 : step;
    }
    frame.x_dpi = kXStepsPerInch / layout.grid_x_step;
  } else {
    assert(settings.dpi > 0 && settings.dpi % 72 == 0);
    frame.x_dpi = frame.y_dpi = settings.dpi;
  }
  frame.width = paper_width(frame.x_dpi);
  if (!printout.any_dots)
    layout.warnings.push_back("nothing was printed; the picture is blank paper");
  const std::int32_t first_y = printout.any_dots ? printout.first_y : 0;
  const std::int32_t last_y = printout.any_dots ? printout.last_y : 0;

  if (settings.paper == Paper::strip) {
    frame.top = first_y - kStripMargin;
    const std::int64_t span = std::int64_t{last_y} + kStripMargin - frame.top;
    std::int64_t rows;
    if (settings.grid) {
      layout.grid_y_step = std::popcount(printout.y_residues) <= 1 ? 3 : 1;
      frame.y_dpi = kYStepsPerInch / layout.grid_y_step;
      rows = span / layout.grid_y_step + 1;
    } else {
      rows = (span * k + 2) / 3;
    }
    if (rows > kMaxPictureRows) {
      layout.problem = "the paper is " + std::to_string(rows / frame.y_dpi) +
                       " inches long, too long for one picture; --page letter cuts it into pages";
      return layout;
    }
    frame.height = static_cast<int>(rows);
    layout.frames.push_back(frame);
    return layout;
  }

  // Pages: every form cut into its pages, up to the last one a dot is
  // struck on (the ink of a dot just above a cut still reaches onto the next
  // page when there is one, but makes none of its own).
  const std::int64_t last_needed = last_y;
  struct Page {
    std::int64_t top;
    std::int32_t length;
  };
  std::vector<Page> pages;
  const auto& forms = printout.forms;
  for (std::size_t f = 0; f < forms.size(); ++f) {
    const std::int64_t top = forms[f].top;
    const std::int64_t end =
        f + 1 < forms.size() ? forms[f + 1].top : std::numeric_limits<std::int64_t>::max();
    const std::int64_t stop = std::min(end, last_needed + 1);
    if (stop <= top) break;
    const std::int32_t length = forms[f].length;
    const std::int64_t count = (stop - top + length - 1) / length;
    for (std::int64_t i = 0;
         i < count && pages.size() < static_cast<std::size_t>(settings.max_pages); ++i) {
      const std::int64_t page_top = top + i * length;
      pages.push_back(
          {page_top, static_cast<std::int32_t>(std::min<std::int64_t>(length, end - page_top))});
    }
    layout.pages_in_all += count;
  }
  if (pages.empty()) {
    pages.push_back({0, forms.empty() ? kPageLength : forms[0].length});
    layout.pages_in_all = 1;
  }
  layout.pages_cut = layout.pages_in_all > settings.max_pages;
  if (settings.grid) {
    // Rows at the pin pitch when every dot and every page top are on it.
    unsigned residues = printout.y_residues;
    bool whole = true;
    for (const Page& page : pages) {
      residues |= 1u << (page.top % 3);
      whole = whole && page.length % 3 == 0;
    }
    layout.grid_y_step = whole && std::popcount(residues) == 1 ? 3 : 1;
    frame.y_dpi = kYStepsPerInch / layout.grid_y_step;
  }
  for (const Page& page : pages) {
    frame.top = page.top;
    frame.height = settings.grid ? page.length / layout.grid_y_step : (page.length * k + 2) / 3;
    layout.frames.push_back(frame);
  }
  return layout;
}

// --- Drawing ---------------------------------------------------------------

class BandRenderer::Impl {
 public:
  Impl(const Layout& layout, const RenderSettings& settings, FrameWriter& writer)
      : frames_(layout.frames),
        grid_(settings.grid),
        writer_(writer),
        x_step_(layout.grid_x_step),
        y_step_(layout.grid_y_step),
        k_(settings.dpi / 72) {
    colour_ = !frames_.empty() && frames_[0].colour;
    planes_ = colour_ ? 4 : 1;
    // Each row is cleared when it is first used.
    bits_ = std::make_unique_for_overwrite<std::uint64_t[]>(static_cast<std::size_t>(kRingRows) *
                                                            planes_ * kWords);
    tag_.assign(kRingRows, std::numeric_limits<std::int64_t>::min());
    nonempty_.assign(kRingRows, 0);
    content_.assign(kRingRows, -1);
    done_ = frames_.empty();
    const int width = done_ ? 0 : frames_[0].width;
    const std::size_t channels = colour_ ? 3 : 1;
    white_.assign(static_cast<std::size_t>(width) * channels, 255);
    out_.resize(white_.size());
    if (!grid_) prepare_ink(width);
    if (!done_) needed_from_ = window(0).first;
  }

  void strike(const HeadPass& pass) {
    if (done_ || stopped_) return;
    // No later strike can reach above this: the paper goes back at most
    // kReverseFeedLimit behind where this pass stood.
    const std::int64_t floor = std::int64_t{pass.y} - kReverseFeedLimit;
    if (floor > floor_) {
      floor_ = floor;
      advance();
      if (done_ || stopped_) return;
    }
    unsigned all = 0;
    for (int i = 0; i < pass.columns; ++i) all |= pass.pins[i];
    const std::uint8_t bands = colour_ ? ribbon_bands(pass.colour) : 1;
    for (int plane = 0; plane < planes_; ++plane) {
      if ((bands >> plane & 1u) == 0) continue;
      // The row of each pin (bit 8 - pin of a column), or none when it
      // reaches no picture row still to come.
      std::array<std::uint64_t*, 9> rows{};
      unsigned live = 0;
      for (int pin = 0; pin < 9; ++pin) {
        const unsigned bit = 8 - pin;
        if ((all >> bit & 1u) == 0) continue;
        const std::int64_t y = std::int64_t{pass.y} + std::int64_t{pin} * kPinPitch;
        if (y < needed_from_) continue;
        const int slot = prepare(y);
        nonempty_[slot] |= static_cast<std::uint8_t>(1u << plane);
        rows[bit] = row_bits(slot, plane);
        live |= 1u << bit;
      }
      for (int i = 0; i < pass.columns; ++i) {
        unsigned pins = pass.pins[i] & live;
        if (pins == 0) continue;
        const int x = pass.x0 + i * pass.pitch;
        const std::uint64_t mask = std::uint64_t{1} << (x & 63);
        const int word = x >> 6;
        for (; pins != 0; pins &= pins - 1) rows[std::countr_zero(pins)][word] |= mask;
      }
    }
  }

  bool finish() {
    floor_ = std::numeric_limits<std::int64_t>::max();
    advance();
    return !stopped_;
  }

 private:
  // --- the dot rows ---
  std::uint64_t* row_bits(int slot, int plane) {
    return bits_.get() + (static_cast<std::size_t>(slot) * planes_ + plane) * kWords;
  }
  int prepare(std::int64_t y) {
    const int slot = static_cast<int>(y & (kRingRows - 1));
    if (tag_[slot] != y) {
      std::fill_n(row_bits(slot, 0), static_cast<std::size_t>(planes_) * kWords, 0);
      tag_[slot] = y;
      nonempty_[slot] = 0;
      content_[slot] = -1;
    }
    return slot;
  }
  // The slot holding dot row y with ink, or -1.
  int inked_slot(std::int64_t y) const {
    const int slot = static_cast<int>(y & (kRingRows - 1));
    return tag_[slot] == y && nonempty_[slot] != 0 ? slot : -1;
  }
  // Rows with the same dots share a number, so that their work is done once:
  // a row is compared with the last kKnownRows different rows (a halftone
  // repeats within a few rows).
  int content_id(int slot) {
    if (content_[slot] >= 0) return content_[slot];
    const std::size_t n = static_cast<std::size_t>(planes_) * kWords;
    const std::uint64_t* bits = row_bits(slot, 0);
    std::uint64_t hash = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ bits[i]) * 0x100000001B3u + (hash >> 29);
    hash = mix(hash);
    for (const KnownRow& known : known_) {
      if (known.id >= 0 && known.hash == hash && std::equal(bits, bits + n, known.bits.begin())) {
        return content_[slot] = known.id;
      }
    }
    KnownRow& fresh = known_[next_known_++ % kKnownRows];
    fresh.id = ++last_id_;
    fresh.hash = hash;
    fresh.bits.assign(bits, bits + n);
    return content_[slot] = fresh.id;
  }

  // --- the picture rows ---
  // The dot rows that picture row `row` of the current frame needs.
  std::pair<std::int64_t, std::int64_t> window(int row) const {
    const Frame& f = frames_[frame_];
    if (grid_) {
      const std::int64_t y = f.top + std::int64_t{row} * y_step_;
      return {y, y};
    }
    // In units of 1/(2k) y step: the row's centre and the ink's reach.
    const std::int64_t centre = std::int64_t{2} * k_ * f.top + 3 * (2 * std::int64_t{row} + 1);
    const std::int64_t unit = std::int64_t{2} * k_;
    auto floor_div = [](std::int64_t a, std::int64_t b) {
      return a >= 0 ? a / b : -((-a + b - 1) / b);
    };
    return {-floor_div(-(centre - reach_units_), unit), floor_div(centre + reach_units_, unit)};
  }

  // The first picture row of the current frame whose window reaches dot
  // row y.
  std::int64_t first_row_reaching(std::int64_t y) const {
    const Frame& f = frames_[frame_];
    auto ceil_div = [](std::int64_t a, std::int64_t b) {
      return a >= 0 ? (a + b - 1) / b : -(-a / b);
    };
    if (grid_) return ceil_div(y - f.top, y_step_);
    return ceil_div(std::int64_t{2} * k_ * y - (std::int64_t{2} * k_ * f.top + 3) - reach_units_,
                    6);
  }

  void advance() {
    while (!done_ && !stopped_) {
      const auto [low, high] = window(row_);
      if (high >= floor_) return;
      // Rows of blank paper up to the next dot row with ink, told at once.
      const std::int64_t limit = std::min(floor_, low + kRingRows / 2);
      std::int64_t ink = low;
      while (ink < limit && inked_slot(ink) < 0) ++ink;
      const std::int64_t blank =
          std::min<std::int64_t>(first_row_reaching(ink), frames_[frame_].height) - row_;
      if (blank > 1) {
        emit_blank(static_cast<int>(blank));
      } else {
        emit_row(low, high);
      }
    }
  }

  void emit_blank(int count) {
    const Frame& f = frames_[frame_];
    if (row_ == 0 && !writer_.begin(frame_, f)) {
      stopped_ = true;
      return;
    }
    if (!writer_.blank_rows(count, white_.data())) {
      stopped_ = true;
      return;
    }
    row_ += count;
    finish_row();
  }

  void emit_row(std::int64_t low, std::int64_t high) {
    const Frame& f = frames_[frame_];
    if (row_ == 0 && !writer_.begin(frame_, f)) {
      stopped_ = true;
      return;
    }
    const std::uint8_t* pixels = grid_ ? grid_row(low) : ink_row(low, high);
    if (!writer_.row(pixels)) {
      stopped_ = true;
      return;
    }
    ++row_;
    finish_row();
  }

  // After the rows up to row_: the end of the frame, or what the next row needs.
  void finish_row() {
    if (row_ == frames_[frame_].height) {
      if (!writer_.end()) {
        stopped_ = true;
        return;
      }
      row_ = 0;
      if (++frame_ == frames_.size()) {
        done_ = true;
        return;
      }
    }
    needed_from_ = window(row_).first;
  }

  const std::uint8_t* grid_row(std::int64_t y) {
    const int slot = inked_slot(y);
    if (slot < 0) return white_.data();
    const int width = frames_[frame_].width;
    bands_.assign(static_cast<std::size_t>(width), 0);
    for (int plane = 0; plane < planes_; ++plane) {
      mark_bits(row_bits(slot, plane), kWords, x_step_, width,
                static_cast<std::uint8_t>(1u << plane), bands_.data());
    }
    bands_to_pixels(bands_.data(), width, colour_, out_.data());
    return out_.data();
  }

  // --- ink ---
  void prepare_ink(int width) {
    width_ = width;
    const InkTables& tables = ink_tables(k_);
    reach_px_ = tables.reach_px;
    reach_units_ = tables.reach_units;
    span_ = tables.span;
    pad_ = tables.pad;
    vertical_ = tables.vertical.data();
    table_ = tables.table.data();
    lut_ = tables.lut.data();
    h_width_ = (kWords * 64 * k_) / 10 + span_ + 8;
    h_width_ = std::max(h_width_, width + 2 * pad_);
    h_cache_.resize(kHCache);
    density_.assign(static_cast<std::size_t>(planes_) * width, 0.0f);
    row_cache_.resize(kRowCache);
  }

  // The horizontal ink of a dot row's plane, before the vertical weight.
  const float* horizontal(int slot, int plane, int* first, int* end) {
    const int id = content_id(slot);
    HRow& h = h_cache_[static_cast<std::size_t>(id) % kHCache];
    if (h.id != id) {
      h.id = id;
      h.done = 0;
      h.values.resize(static_cast<std::size_t>(planes_) * h_width_);
    }
    float* values = h.values.data() + static_cast<std::size_t>(plane) * h_width_;
    if ((h.done >> plane & 1u) == 0) {
      h.done |= static_cast<std::uint8_t>(1u << plane);
      std::fill_n(values, h_width_, 0.0f);
      const std::uint64_t* words = row_bits(slot, plane);
      int low = h_width_, high = 0;  // entries touched
      ink_of_bits(words, kWords, table_, span_, k_, values, &low, &high);
      h.first[static_cast<std::size_t>(plane)] = std::clamp(low - pad_, 0, width_);
      h.end[static_cast<std::size_t>(plane)] = std::clamp(high - pad_, 0, width_);
    }
    *first = std::min(*first, h.first[static_cast<std::size_t>(plane)]);
    *end = std::max(*end, h.end[static_cast<std::size_t>(plane)]);
    return values;  // pixel c at c + pad_
  }

  const std::uint8_t* ink_row(std::int64_t low, std::int64_t high) {
    const Frame& f = frames_[frame_];
    const std::int64_t centre = std::int64_t{2} * k_ * f.top + 3 * (2 * std::int64_t{row_} + 1);
    signature_.clear();
    std::uint64_t hash = 0;
    for (std::int64_t y = low; y <= high; ++y) {
      const int slot = inked_slot(y);
      if (slot < 0) continue;
      const int distance = static_cast<int>(std::int64_t{2} * k_ * y - centre);
      const int id = content_id(slot);
      signature_.push_back({distance, id, slot, nonempty_[slot]});
      hash = mix(hash ^ (std::uint64_t(std::uint32_t(distance)) << 32 | std::uint32_t(id)));
    }
    if (signature_.empty()) return white_.data();
    // The rows drawn before, one place for each hash of what they were made of.
    CachedRow& cached = row_cache_[hash % kRowCache];
    if (cached.hash == hash && cached.signature.size() == signature_.size() &&
        std::equal(signature_.begin(), signature_.end(), cached.signature.begin(),
                   [](const Entry& a, const Entry& b) {
                     return a.distance == b.distance && a.id == b.id;
                   })) {
      return cached.pixels.data();
    }
    unsigned planes_used = 0;
    for (const Entry& e : signature_) planes_used |= e.planes;
    // The columns with ink: only those are worked out.
    int first = width_, end = 0;
    for (int plane = 0; plane < planes_; ++plane) {
      if ((planes_used >> plane & 1u) == 0) continue;
      for (const Entry& e : signature_) {
        if ((e.planes >> plane & 1u) != 0) horizontal(e.slot, plane, &first, &end);
      }
    }
    end = std::max(first, end);
    for (int plane = 0; plane < planes_; ++plane) {
      float* d = density_.data() + static_cast<std::size_t>(plane) * width_;
      std::fill(d + first, d + end, 0.0f);
      if ((planes_used >> plane & 1u) == 0) continue;
      for (const Entry& e : signature_) {
        if ((e.planes >> plane & 1u) == 0) continue;
        const float w = vertical_[static_cast<std::size_t>(e.distance + reach_units_)];
        if (w * 1024 < 1.0f) continue;
        int unused_first = width_, unused_end = 0;
        const float* h = horizontal(e.slot, plane, &unused_first, &unused_end) + pad_;
        add_weighted(d, h, w, first, end);
      }
    }
    cached.hash = hash;
    cached.signature = signature_;
    cached.pixels.resize(white_.size());
    std::uint8_t* out = cached.pixels.data();
    const std::size_t channels = colour_ ? 3 : 1;
    std::copy(white_.begin(), white_.begin() + static_cast<std::ptrdiff_t>(first * channels), out);
    std::copy(white_.begin() + static_cast<std::ptrdiff_t>(end * channels), white_.end(),
              out + end * channels);
    const float* d = density_.data();
    if (!colour_) {
      to_grey(d, lut_, out, first, end);
    } else {
      to_rgb(d, d + width_, d + std::ptrdiff_t{2} * width_, d + std::ptrdiff_t{3} * width_, lut_,
             out, first, end);
    }
    return out;
  }

  struct Entry {
    int distance;  // dot row minus picture row centre, 1/(2k) y steps
    int id;
    int slot;
    std::uint8_t planes;
  };
  struct HRow {
    int id = -1;
    std::uint8_t done = 0;
    std::vector<float> values;
    // The picture columns each plane inks, [first, end).
    std::array<int, 4> first{};
    std::array<int, 4> end{};
  };
  struct CachedRow {
    std::uint64_t hash = 0;
    std::vector<Entry> signature;
    std::vector<std::uint8_t> pixels;
  };
  static constexpr int kHCache = 32;
  static constexpr int kRowCache = 64;

  std::vector<Frame> frames_;
  bool grid_;
  FrameWriter& writer_;
  int x_step_;
  int y_step_;
  int k_;
  bool colour_ = false;
  int planes_ = 1;

  std::unique_ptr<std::uint64_t[]> bits_;
  std::vector<std::int64_t> tag_;
  std::vector<std::uint8_t> nonempty_;
  std::vector<int> content_;
  struct KnownRow {
    int id = -1;
    std::uint64_t hash = 0;
    std::vector<std::uint64_t> bits;
  };
  static constexpr int kKnownRows = 16;
  std::array<KnownRow, kKnownRows> known_;
  std::size_t next_known_ = 0;
  int last_id_ = 0;

  std::int64_t floor_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t needed_from_ = std::numeric_limits<std::int64_t>::min();
  std::size_t frame_ = 0;
  int row_ = 0;
  bool done_ = false;
  bool stopped_ = false;

  std::vector<std::uint8_t> white_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> bands_;

  int width_ = 0;
  int reach_px_ = 0;
  std::int64_t reach_units_ = 0;
  int span_ = 0;
  int pad_ = 0;
  int h_width_ = 0;
  const float* vertical_ = nullptr;
  const float* table_ = nullptr;
  std::vector<HRow> h_cache_;
  std::vector<float> density_;
  const std::uint8_t* lut_ = nullptr;
  std::vector<Entry> signature_;
  std::vector<CachedRow> row_cache_;
};

BandRenderer::BandRenderer(const Layout& layout, const RenderSettings& settings,
                           FrameWriter& writer)
    : impl_(std::make_unique<Impl>(layout, settings, writer)) {}
BandRenderer::~BandRenderer() = default;
void BandRenderer::strike(const HeadPass& pass) {
  impl_->strike(pass);
}
bool BandRenderer::finish() {
  return impl_->finish();
}

// --- A printout in memory -------------------------------------------------

namespace {

class CaptureWriter : public FrameWriter {
 public:
  CaptureWriter(std::size_t wanted, std::vector<std::uint8_t>& pixels)
      : wanted_(wanted), pixels_(pixels) {}
  bool begin(std::size_t index, const Frame& frame) override {
    capturing_ = index == wanted_;
    row_bytes_ = static_cast<std::size_t>(frame.width) * (frame.colour ? 3 : 1);
    return index <= wanted_;
  }
  bool row(const std::uint8_t* pixels) override {
    if (capturing_) pixels_.insert(pixels_.end(), pixels, pixels + row_bytes_);
    return true;
  }
  bool end() override { return !capturing_; }

 private:
  std::size_t wanted_;
  std::vector<std::uint8_t>& pixels_;
  bool capturing_ = false;
  std::size_t row_bytes_ = 0;
};

std::int64_t count_off_grid(const Printout& printout, const RenderSettings& settings) {
  if (!settings.grid || settings.grid_x_dpi <= 0) return 0;
  const int step = kXStepsPerInch / settings.grid_x_dpi;
  return std::count_if(printout.dots.begin(), printout.dots.end(),
                       [&](const Dot& d) { return d.x % step != 0; });
}

}  // namespace

PageRenderer::PageRenderer(const Printout& printout, const RenderSettings& settings)
    : printout_(printout),
      settings_(settings),
      layout_(lay_out(printout, settings, count_off_grid(printout, settings))) {}

std::vector<std::uint8_t> PageRenderer::render(std::size_t frame) const {
  std::vector<std::uint8_t> pixels;
  CaptureWriter writer(frame, pixels);
  BandRenderer renderer(layout_, settings_, writer);
  static const std::uint16_t kBottomPin = 1;
  for (const Dot& dot : printout_.dots) {
    // The dot as the ninth pin of a pass: a pass stands at most that far
    // above its dots, so the renderer keeps every row it could reach.
    renderer.strike({dot.x, dot.y - kLowestPin, 1, dot.colour, &kBottomPin, 1});
  }
  renderer.finish();
  return pixels;
}

}  // namespace kestravo::preview
