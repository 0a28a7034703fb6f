/*
 * Holds a sliding window of dot rows in fixed memory. A row is prepared, then filled and marked as
 * inked, and only then numbered: content_id keeps its answer until the slot takes another row.
 */
#include "preview/render/dot_row_ring.h"

#include <algorithm>
#include <limits>

namespace kestravo::preview {

DotRowRing::DotRowRing(int planes)
    : planes_(planes),
      // Each row is cleared when it is first used.
      bits_(std::make_unique_for_overwrite<std::uint64_t[]>(static_cast<std::size_t>(kRingRows) *
                                                            planes * kRowWords)),
      tag_(kRingRows, std::numeric_limits<std::int64_t>::min()),
      inked_(kRingRows, 0),
      content_(kRingRows, -1) {}

int DotRowRing::prepare(std::int64_t y) {
  // Rows 512 apart share a slot: row 700 lands in slot 188 and displaces row 188.
  const int slot = static_cast<int>(y & (kRingRows - 1));
  if (tag_[slot] != y) {
    std::fill_n(bits(slot, 0), static_cast<std::size_t>(planes_) * kRowWords, 0);
    tag_[slot] = y;
    inked_[slot] = 0;
    content_[slot] = -1;
  }
  return slot;
}

int DotRowRing::content_id(int slot) {
  if (content_[slot] >= 0) return content_[slot];
  const std::size_t n = static_cast<std::size_t>(planes_) * kRowWords;
  const std::uint64_t* row = bits(slot, 0);
  std::uint64_t hash = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i < n; ++i) hash = (hash ^ row[i]) * 0x100000001B3u + (hash >> 29);
  hash = mix_bits(hash);
  for (const KnownRow& known : known_) {
    // Equal hashes are not enough, so the words decide; the id test keeps unused entries, whose
    // bits are empty, from being read.
    if (known.id >= 0 && known.hash == hash && std::equal(row, row + n, known.bits.begin())) {
      return content_[slot] = known.id;
    }
  }
  // The 17th new row replaces the first; a replaced row that returns gets a new number.
  KnownRow& fresh = known_[next_known_++ % kKnownRows];
  fresh.id = ++last_id_;
  fresh.hash = hash;
  fresh.bits.assign(row, row + n);
  return content_[slot] = fresh.id;
}

}  // namespace kestravo::preview
