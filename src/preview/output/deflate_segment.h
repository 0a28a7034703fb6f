// The picture's own deflate encoder: one segment of a deflate stream packed
// on its own, so that segments packed side by side and written one after
// another make one valid stream.
//
// A segment is greedy matching, first at distance 1 (a run of one byte),
// then at the last match's distance, else through a one-entry hash of 8
// bytes (blank paper, runs of ink and repeated halftone patterns are long
// matches). Every 32,768 matches and bytes make a block (16,384 the first of
// a segment and one after a stored block), sent in the cheapest of its own
// Huffman codes, deflate's fixed codes, or stored (a run of stored blocks
// joined); after two stored blocks in a row the rest of the segment is
// stored without looking for matches. A segment never refers back to the
// one before it.
//
// A segment that is not the last ends on a byte boundary (an empty stored
// block, as a sync flush does); the last one ends the stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestravo::preview {

// The most bytes deflate_segment can write for `size` bytes in.
std::size_t deflate_segment_bound(std::size_t size);

// Packs `size` bytes from `in` into `out` (deflate_segment_bound(size)
// bytes of room); returns the bytes written.
std::size_t deflate_segment(const std::uint8_t* in, std::size_t size, bool last, std::uint8_t* out);

}  // namespace kestravo::preview
