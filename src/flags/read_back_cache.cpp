/*
 * Answers a repeated read from memory by scanning the kept pieces in order for one with exactly
 * the same offset and count.
 */
#include "flags/read_back_cache.h"

namespace kestravo {

std::optional<std::size_t> ReadBackCache::find(off_t offset, std::size_t count, char* to) const {
  for (const Piece& piece : pieces_) {
    if (piece.offset == offset && piece.count == count) {
      return piece.bytes.copy(to, piece.bytes.size());
    }
  }
  return std::nullopt;
}

void ReadBackCache::keep(off_t offset, std::size_t count, const char* bytes, std::size_t n) {
  if (size_ + n > kLimit) return;
  pieces_.push_back({offset, count, std::string(bytes, n)});
  size_ += n;
}

void ReadBackCache::clear() {
  // The vector's own clear() would keep its capacity; swapping with an empty temporary frees it.
  std::vector<Piece>().swap(pieces_);
  size_ = 0;
}

}  // namespace kestravo
