// The band renderer: strikes into the dot-row ring, picture rows out to the
// writer as soon as no later strike can reach them (see page_render.h); and
// the in-memory renderer of a printout whose dots are all listed.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "preview/render/dot_row_ring.h"
#include "preview/render/ink_tables.h"
#include "preview/render/page_render.h"
#include "preview/render/pixel_loops.h"

namespace kestravo::preview {
namespace {

#if defined(__SSE2__)
// Where the columns of a pass of pitch 1 to 4 strike, sixteen at a time:
// for each index of eight columns (bit i the column i), bit i * pitch set.
constexpr int kSpreadPitches = 5;
using SpreadTable = std::array<std::array<std::uint64_t, 256>, kSpreadPitches>;
constexpr SpreadTable make_spread_table() {
  SpreadTable table{};
  for (std::size_t pitch = 1; pitch < kSpreadPitches; ++pitch) {
    for (std::size_t index = 0; index < 256; ++index) {
      for (std::size_t i = 0; i < 8; ++i) {
        if ((index >> i & 1u) != 0) table[pitch][index] |= std::uint64_t{1} << (i * pitch);
      }
    }
  }
  return table;
}
constexpr SpreadTable kSpread = make_spread_table();
#endif

}  // namespace

class BandRenderer::Impl {
 public:
  Impl(const Layout& layout, const RenderSettings& settings, FrameWriter& writer)
      : frames_(layout.frames),
        grid_(settings.grid),
        writer_(writer),
        x_step_(layout.grid_x_step),
        y_step_(layout.grid_y_step),
        dpi_(settings.dpi),
        mono_(settings.mono),
        colour_(!frames_.empty() && frames_[0].colour),
        planes_(colour_ ? 4 : 1),
        ring_(planes_) {
    done_ = frames_.empty();
    if (!done_) current_ = frames_[0];
    const int width = done_ ? 0 : current_.width;
    const std::size_t channels = colour_ ? 3 : 1;
    const auto pixels = static_cast<std::size_t>(width);
    white_.assign(mono_ ? (pixels + 7) / 8 : pixels * channels, 255);
    out_.resize(white_.size());
    if (mono_ && grid_) grid_pixels_.resize(pixels * channels);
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
        const int slot = ring_.prepare(y);
        ring_.mark_inked(slot, plane);
        rows[bit] = ring_.bits(slot, plane);
        live |= 1u << bit;
      }
#if defined(__SSE2__)
      if (pass.pitch < kSpreadPitches) {
        strike_close(pass, rows, live);
        continue;
      }
#endif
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

#if defined(__SSE2__)
  // The pins of a pass whose columns are at most 4 x steps apart into their
  // rows (rows[bit] for each bit of `live`), sixteen columns at a time: the
  // columns' pins turned into a mask of columns for each pin, and each
  // pin's sixteen columns put into the row as one word.
  static void strike_close(const HeadPass& pass, const std::array<std::uint64_t*, 9>& rows,
                           unsigned live) {
    const int pitch = pass.pitch;
    const auto& spread = kSpread[static_cast<std::size_t>(pitch)];
    const int high = 8 * pitch;  // where the second eight columns begin
    const __m128i low_byte = _mm_set1_epi16(0xff);
    std::array<unsigned, 9> masks{};
    for (int i = 0; i < pass.columns; i += 16) {
      std::array<std::uint16_t, 16> tail{};
      const std::uint16_t* pins = pass.pins + i;
      if (pass.columns - i < 16) {
        std::copy(pins, pass.pins + pass.columns, tail.begin());
        pins = tail.data();
      }
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pins));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pins + 8));
      // The pins any of the columns strikes with.
      __m128i any = _mm_or_si128(a, b);
      any = _mm_or_si128(any, _mm_shuffle_epi32(any, 0x4e));
      any = _mm_or_si128(any, _mm_shuffle_epi32(any, 0xb1));
      any = _mm_or_si128(any, _mm_srli_epi32(any, 16));
      const unsigned struck = static_cast<unsigned>(_mm_cvtsi128_si32(any)) & live;
      if (struck == 0) continue;
      // A byte a column: the eight lower pins (bits 0-7), and bit 8.
      const __m128i lower =
          _mm_packus_epi16(_mm_and_si128(a, low_byte), _mm_and_si128(b, low_byte));
      const __m128i top = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
      masks[8] = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(top, 7)));
      masks[7] = static_cast<unsigned>(_mm_movemask_epi8(lower));
      masks[6] = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(lower, 1)));
      masks[5] = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(lower, 2)));
      masks[4] = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(lower, 3)));
      masks[3] = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(lower, 4)));
      masks[2] = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(lower, 5)));
      masks[1] = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(lower, 6)));
      masks[0] = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(lower, 7)));
      const int x = pass.x0 + i * pitch;
      const int word = x >> 6;
      const int shift = x & 63;
      for (unsigned each = struck; each != 0; each &= each - 1) {
        const auto bit = static_cast<std::size_t>(std::countr_zero(each));
        const unsigned columns = masks[bit];
        // At most 61 bits: 15 columns of pitch 4 after the first.
        const std::uint64_t dots = spread[columns & 0xff] | spread[columns >> 8] << high;
        std::uint64_t* row = rows[bit];
        row[word] |= dots << shift;
        // The part past the word, when there is one, lies within the row.
        const std::uint64_t next = shift == 0 ? 0 : dots >> (64 - shift);
        if (next != 0) row[word + 1] |= next;
      }
    }
  }
#endif

  bool finish() {
    floor_ = std::numeric_limits<std::int64_t>::max();
    advance();
    return !stopped_;
  }

 private:
  // --- the picture rows ---
  // The dot rows that picture row `row` of the current frame needs.
  std::pair<std::int64_t, std::int64_t> window(int row) const {
    const Frame& f = current_;
    if (grid_) {
      const std::int64_t y = f.top + std::int64_t{row} * y_step_;
      return {y, y};
    }
    // In units (ink_tables.h): the row's centre and the ink's reach.
    const std::int64_t centre =
        std::int64_t{y_units_} * f.top + std::int64_t{half_row_} * (2 * std::int64_t{row} + 1);
    const std::int64_t unit = y_units_;
    auto floor_div = [](std::int64_t a, std::int64_t b) {
      return a >= 0 ? a / b : -((-a + b - 1) / b);
    };
    return {-floor_div(-(centre - reach_units_), unit), floor_div(centre + reach_units_, unit)};
  }

  // The first picture row of the current frame whose window reaches dot
  // row y.
  std::int64_t first_row_reaching(std::int64_t y) const {
    const Frame& f = current_;
    auto ceil_div = [](std::int64_t a, std::int64_t b) {
      return a >= 0 ? (a + b - 1) / b : -(-a / b);
    };
    if (grid_) return ceil_div(y - f.top, y_step_);
    return ceil_div(std::int64_t{y_units_} * y - (std::int64_t{y_units_} * f.top + half_row_) -
                        reach_units_,
                    2 * std::int64_t{half_row_});
  }

  void advance() {
    while (!done_ && !stopped_) {
      const auto [low, high] = window(row_);
      if (high >= floor_) return;
      // Rows of blank paper up to the next dot row with ink, told at once.
      const std::int64_t limit = std::min(floor_, low + kRingRows / 2);
      std::int64_t ink = low;
      while (ink < limit && ring_.inked_slot(ink) < 0) ++ink;
      const std::int64_t blank =
          std::min<std::int64_t>(first_row_reaching(ink), current_.height) - row_;
      if (blank > 1) {
        emit_blank(static_cast<int>(blank));
      } else {
        emit_row(low, high);
      }
    }
  }

  void emit_blank(int count) {
    const Frame& f = current_;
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
    const Frame& f = current_;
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
    if (row_ == current_.height) {
      if (!writer_.end()) {
        stopped_ = true;
        return;
      }
      row_ = 0;
      if (++frame_ == frames_.size()) {
        done_ = true;
        return;
      }
      current_ = frames_[frame_];
    }
    needed_from_ = window(row_).first;
  }

  const std::uint8_t* grid_row(std::int64_t y) {
    const int slot = ring_.inked_slot(y);
    if (slot < 0) return white_.data();
    const int width = current_.width;
    bands_.assign(static_cast<std::size_t>(width), 0);
    for (int plane = 0; plane < planes_; ++plane) {
      pixels::mark_bits(ring_.bits(slot, plane), kRowWords, x_step_, width,
                        static_cast<std::uint8_t>(1u << plane), bands_.data());
    }
    if (!mono_) {
      pixels::bands_to_pixels(bands_.data(), width, colour_, out_.data());
      return out_.data();
    }
    pixels::bands_to_pixels(bands_.data(), width, colour_, grid_pixels_.data());
    if (colour_) {
      pixels::rgb_to_mono(grid_pixels_.data(), width, out_.data());
    } else {
      pixels::grey_to_mono(grid_pixels_.data(), width, out_.data());
    }
    return out_.data();
  }

  // --- ink ---
  void prepare_ink(int width) {
    width_ = width;
    const InkTables& tables = ink_tables(dpi_);
    x_num_ = tables.x_num;
    x_den_ = tables.x_den;
    phase_step_ = tables.phase_step;
    y_units_ = tables.y_units;
    half_row_ = tables.half_row;
    reach_px_ = tables.reach_px;
    reach_units_ = tables.reach_units;
    span_ = tables.span;
    pad_ = tables.pad;
    vertical_ = tables.vertical.data();
    table_ = tables.table.data();
    lut_ = tables.lut.data();
    mono_step_ = tables.mono_step;
    h_width_ = (kRowWords * 64 * x_num_) / x_den_ + span_ + 8;
    h_width_ = std::max(h_width_, width + 2 * pad_);
    h_cache_.resize(kHCache);
    density_.assign(static_cast<std::size_t>(planes_) * width, 0.0f);
    zeros_.assign(static_cast<std::size_t>(width), 0.0f);
    row_cache_.resize(kRowCache);
  }

  // The horizontal ink of a dot row's plane, before the vertical weight:
  // pixel c at c + pad_, for c in the plane's [first, end) only.
  const float* horizontal(int slot, int plane, int* first, int* end) {
    const int id = ring_.content_id(slot);
    HRow& h = h_cache_[static_cast<std::size_t>(id) % kHCache];
    if (h.id != id) {
      h.id = id;
      h.done = 0;
      h.values.resize(static_cast<std::size_t>(planes_) * h_width_);
    }
    float* values = h.values.data() + static_cast<std::size_t>(plane) * h_width_;
    if ((h.done >> plane & 1u) == 0) {
      h.done |= static_cast<std::uint8_t>(1u << plane);
      const std::uint64_t* words = ring_.bits(slot, plane);
      int low = 0, high = 0;  // the entries written; the others are not read
      pixels::ink_of_bits(words, kRowWords, table_, span_, x_num_, x_den_, phase_step_,
                          ink_scratch_, values, &low, &high);
      const auto p = static_cast<std::size_t>(plane);
      h.first[p] = std::clamp(low - pad_, 0, width_);
      h.end[p] = std::clamp(high - pad_, 0, width_);
      if (h.first[p] >= h.end[p]) {  // no ink on the picture
        h.first[p] = width_;
        h.end[p] = 0;
      }
    }
    *first = std::min(*first, h.first[static_cast<std::size_t>(plane)]);
    *end = std::max(*end, h.end[static_cast<std::size_t>(plane)]);
    return values;
  }

  const std::uint8_t* ink_row(std::int64_t low, std::int64_t high) {
    const Frame& f = current_;
    const std::int64_t centre =
        std::int64_t{y_units_} * f.top + std::int64_t{half_row_} * (2 * std::int64_t{row_} + 1);
    signature_.clear();
    std::uint64_t hash = 0;
    for (std::int64_t y = low; y <= high; ++y) {
      const int slot = ring_.inked_slot(y);
      if (slot < 0) continue;
      const int distance = static_cast<int>(std::int64_t{y_units_} * y - centre);
      const int id = ring_.content_id(slot);
      signature_.push_back({distance, id, slot, ring_.inked_planes(slot)});
      hash = mix_bits(hash ^ (std::uint64_t(std::uint32_t(distance)) << 32 | std::uint32_t(id)));
    }
    if (signature_.empty()) return white_.data();
    // The rows drawn before, one place for each hash of what they were made of.
    // A row is kept there the second time it is drawn: the first time it is
    // drawn straight into the writer's next row, when the writer has one,
    // and only what it was made of is noted.
    CachedRow& cached = row_cache_[hash % kRowCache];
    const bool seen = cached.hash == hash && cached.signature.size() == signature_.size() &&
                      std::equal(signature_.begin(), signature_.end(), cached.signature.begin(),
                                 [](const Entry& a, const Entry& b) {
                                   return a.distance == b.distance && a.id == b.id;
                                 });
    if (seen && cached.kept) return cached.pixels.data();
    std::uint8_t* out = seen ? nullptr : writer_.row_space();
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
    if (mono_) {  // whole bytes of the packed row
      first &= ~7;
      end = std::min(width_, (end + 7) & ~7);
    }
    cached.hash = hash;
    cached.signature = signature_;
    cached.kept = out == nullptr;
    if (cached.kept) {
      cached.pixels.resize(white_.size());
      out = cached.pixels.data();
    }
    // Each plane's densities over [first, end): its own row, or the row of
    // zeros when no dot row of the plane reaches this picture row. The
    // columns are cut where a dot row's ink begins or ends, and each piece
    // sums the dot rows that ink all of it. In black and white, where the
    // pieces are whole bytes of the row (as at 360 dpi), each is made bits
    // straight from its sums.
    std::array<const float*, 4> plane_density{};
    bool straight = false;
    for (int plane = 0; plane < planes_; ++plane) {
      float* d = density_.data() + static_cast<std::size_t>(plane) * width_;
      plane_density[static_cast<std::size_t>(plane)] = zeros_.data();
      if ((planes_used >> plane & 1u) == 0) continue;
      terms_.clear();
      cuts_.assign({first, end});
      for (const Entry& e : signature_) {
        if ((e.planes >> plane & 1u) == 0) continue;
        const float w = vertical_[static_cast<std::size_t>(e.distance + reach_units_)];
        if (w * 1024 < 1.0f) continue;
        // The row's own columns: its ink is nothing outside them.
        int own_first = width_, own_end = 0;
        const float* h = horizontal(e.slot, plane, &own_first, &own_end) + pad_;
        if (own_first >= own_end) continue;
        terms_.push_back({{h, w}, own_first, own_end});
        cuts_.push_back(own_first);
        cuts_.push_back(own_end);
      }
      if (terms_.empty()) continue;
      plane_density[static_cast<std::size_t>(plane)] = d;
      std::sort(cuts_.begin(), cuts_.end());
      straight = mono_ && !colour_ && std::all_of(cuts_.begin(), cuts_.end(), [&](int cut) {
                   return cut % 8 == 0 || cut == width_;
                 });
      for (std::size_t i = 0; i + 1 < cuts_.size(); ++i) {
        const int a = cuts_[i], b = cuts_[i + 1];
        if (a == b) continue;
        active_.clear();
        for (const Term& t : terms_) {
          if (t.first <= a && t.end >= b) active_.push_back(t.term);
        }
        const int count = static_cast<int>(active_.size());
        if (straight && pixels::sum_terms_to_mono(active_.data(), count, mono_step_, out, a, b)) {
          continue;
        }
        pixels::sum_terms(active_.data(), count, d, a, b);
        if (straight) pixels::density_to_mono(d, mono_step_, out, a, b);
      }
    }
    const auto& d = plane_density;
    if (mono_) {
      const auto from = static_cast<std::ptrdiff_t>(first / 8);
      const auto to = static_cast<std::ptrdiff_t>((end + 7) / 8);
      std::copy(white_.begin(), white_.begin() + from, out);
      std::copy(white_.begin() + to, white_.end(), out + to);
      if (straight) return out;  // drawn piece by piece
      if (!colour_) {
        pixels::density_to_mono(d[0], mono_step_, out, first, end);
      } else {
        pixels::rgb_density_to_mono(d[0], d[1], d[2], d[3], lut_, out, first, end);
      }
      return out;
    }
    const std::size_t channels = colour_ ? 3 : 1;
    std::copy(white_.begin(), white_.begin() + static_cast<std::ptrdiff_t>(first * channels), out);
    std::copy(white_.begin() + static_cast<std::ptrdiff_t>(end * channels), white_.end(),
              out + end * channels);
    if (!colour_) {
      pixels::to_grey(d[0], lut_, out, first, end);
    } else {
      pixels::to_rgb(d[0], d[1], d[2], d[3], lut_, out, first, end);
    }
    return out;
  }

  struct Entry {
    int distance;  // dot row minus picture row centre, 1/(2k) y steps
    int id;
    int slot;
    std::uint8_t planes;
  };
  struct Term {
    pixels::InkTerm term;
    int first;  // the columns it inks, [first, end)
    int end;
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
    bool kept = false;  // pixels holds the row
    std::vector<std::uint8_t> pixels;
  };
  static constexpr int kHCache = 32;
  static constexpr int kRowCache = 64;

  FrameList frames_;
  Frame current_;  // frames_[frame_]
  bool grid_;
  FrameWriter& writer_;
  int x_step_;
  int y_step_;
  int dpi_;
  bool mono_;
  // Down, from the ink tables: units a y step, and half a row's units.
  int y_units_ = 1;
  int half_row_ = 1;
  bool colour_;
  int planes_;

  DotRowRing ring_;

  std::int64_t floor_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t needed_from_ = std::numeric_limits<std::int64_t>::min();
  std::size_t frame_ = 0;
  int row_ = 0;
  bool done_ = false;
  bool stopped_ = false;

  std::vector<std::uint8_t> white_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> bands_;
  std::vector<std::uint8_t> grid_pixels_;  // a grid row before it is made black and white

  int width_ = 0;
  int x_num_ = 1;
  int x_den_ = 1;
  int phase_step_ = 1;
  int reach_px_ = 0;
  std::int64_t reach_units_ = 0;
  int span_ = 0;
  int pad_ = 0;
  int h_width_ = 0;
  const float* vertical_ = nullptr;
  const float* table_ = nullptr;
  std::vector<HRow> h_cache_;
  pixels::InkScratch ink_scratch_{kRowWords};
  std::vector<float> density_;
  std::vector<float> zeros_;  // a plane's densities where none of its ink reaches
  const std::uint8_t* lut_ = nullptr;
  int mono_step_ = 0;
  std::vector<Term> terms_;  // one plane's dot rows in a picture row
  std::vector<int> cuts_;
  std::vector<pixels::InkTerm> active_;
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
  CaptureWriter(std::size_t wanted, bool mono, std::vector<std::uint8_t>& pixels)
      : wanted_(wanted), mono_(mono), pixels_(pixels) {}
  bool begin(std::size_t index, const Frame& frame) override {
    capturing_ = index == wanted_;
    const auto width = static_cast<std::size_t>(frame.width);
    row_bytes_ = mono_ ? (width + 7) / 8 : width * (frame.colour ? 3 : 1);
    return index <= wanted_;
  }
  bool row(const std::uint8_t* pixels) override {
    if (capturing_) pixels_.insert(pixels_.end(), pixels, pixels + row_bytes_);
    return true;
  }
  bool end() override { return !capturing_; }

 private:
  std::size_t wanted_;
  bool mono_;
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
  CaptureWriter writer(frame, settings_.mono, pixels);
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