// The dot rows the renderer still needs: a ring of 1/216-inch rows, each a
// bit a 1/720-inch position, for each ribbon band drawn. A row is cleared
// when it is first used for a new y, so the ring's memory is the same
// whatever the printout's length; the paper never goes back further than the
// ring holds.
//
// Rows with the same dots get the same content number, so that the work of
// drawing a row's ink is done once for all its copies: a row is compared with
// the last kKnownRows different rows (a halftone repeats within a few rows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "preview/render/escp_interpreter.h"

namespace kestravo::preview {

inline constexpr int kRingRows = 512;
inline constexpr int kRowWords = (kHeadTravel + 1 + 63) / 64;
static_assert(kRingRows > kReverseFeedLimit + kLowestPin + 32);

// Spreads every bit of v over all the bits of the result (a 64-bit finaliser),
// so that any few bits of it tell values apart.
inline std::uint64_t mix_bits(std::uint64_t v) {
  v ^= v >> 30;
  v *= 0xBF58476D1CE4E5B9u;
  v ^= v >> 27;
  v *= 0x94D049BB133111EBu;
  return v ^ (v >> 31);
}

class DotRowRing {
 public:
  // `planes`: 1 for black alone, 4 for the ribbon's four bands.
  explicit DotRowRing(int planes);

  int planes() const { return planes_; }
  // The slot of dot row y, cleared first when it held another row.
  int prepare(std::int64_t y);
  // The slot holding dot row y with ink, or -1.
  int inked_slot(std::int64_t y) const {
    const int slot = static_cast<int>(y & (kRingRows - 1));
    return tag_[slot] == y && inked_[slot] != 0 ? slot : -1;
  }
  // kRowWords words of one plane of a slot's row.
  std::uint64_t* bits(int slot, int plane) {
    return bits_.get() + (static_cast<std::size_t>(slot) * planes_ + plane) * kRowWords;
  }
  // The planes with ink in a slot's row, a bit each.
  std::uint8_t inked_planes(int slot) const { return inked_[slot]; }
  void mark_inked(int slot, int plane) { inked_[slot] |= static_cast<std::uint8_t>(1u << plane); }
  // The content number of a slot's row (all its planes).
  int content_id(int slot);

 private:
  struct KnownRow {
    int id = -1;
    std::uint64_t hash = 0;
    std::vector<std::uint64_t> bits;
  };
  static constexpr int kKnownRows = 16;

  int planes_;
  std::unique_ptr<std::uint64_t[]> bits_;
  std::vector<std::int64_t> tag_;
  std::vector<std::uint8_t> inked_;
  std::vector<int> content_;
  std::array<KnownRow, kKnownRows> known_;
  std::size_t next_known_ = 0;
  int last_id_ = 0;
};

}  // namespace kestravo::preview
