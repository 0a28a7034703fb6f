#include "preview/deflate_segment.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace kestravo::preview {
namespace {

constexpr std::size_t kWindow = 32768;  // the farthest a match may reach back
constexpr std::size_t kMinMatch = 4;    // the hash's bytes; deflate allows 3
constexpr std::size_t kMaxMatch = 258;
constexpr std::size_t kMostStored = 65535;  // a stored block's length field
constexpr int kHashBits = 15;

// A Huffman code as deflate sends it: its bits first-bit-first, with any
// extra bits above them.
struct Code {
  std::uint32_t bits = 0;
  std::uint32_t count = 0;
};

constexpr std::uint32_t reversed(std::uint32_t code, std::uint32_t count) {
  std::uint32_t r = 0;
  for (std::uint32_t i = 0; i < count; ++i) r |= ((code >> i) & 1u) << (count - 1 - i);
  return r;
}

// The fixed literal/length code of a symbol (0-287).
constexpr Code fixed_symbol(std::uint32_t symbol) {
  if (symbol < 144) return {reversed(0x30 + symbol, 8), 8};
  if (symbol < 256) return {reversed(0x190 + symbol - 144, 9), 9};
  if (symbol < 280) return {reversed(symbol - 256, 7), 7};
  return {reversed(0xc0 + symbol - 280, 8), 8};
}

struct Tables {
  std::array<Code, 256> literal{};
  std::array<Code, kMaxMatch + 1> length{};  // by match length, with its extra bits
};

constexpr Tables make_tables() {
  constexpr std::array<std::uint32_t, 29> base = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr std::array<std::uint32_t, 29> extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  Tables t;
  for (std::uint32_t v = 0; v < 256; ++v) t.literal[v] = fixed_symbol(v);
  for (std::uint32_t length = 3; length <= kMaxMatch; ++length) {
    std::uint32_t i = 28;
    while (base[i] > length) --i;  // the largest base at or below: 258 is its own code
    const Code symbol = fixed_symbol(257 + i);
    t.length[length] = {symbol.bits | (length - base[i]) << symbol.count, symbol.count + extra[i]};
  }
  return t;
}
constexpr Tables kTables = make_tables();

// The distance code with its extra bits, for a distance of 1 to 32768.
inline Code distance_code(std::uint32_t distance) {
  const std::uint32_t x = distance - 1;
  if (x < 4) return {reversed(x, 5), 5};
  const auto top = static_cast<std::uint32_t>(std::bit_width(x) - 1);
  const std::uint32_t code = 2 * top + ((x >> (top - 1)) & 1u);
  const std::uint32_t extra_count = top - 1;
  const std::uint32_t first = (2 + (code & 1u)) << extra_count;
  // Five bits reversed: a table of 30 would do, but the compiler folds this.
  return {reversed(code, 5) | (x - first) << 5, 5 + extra_count};
}

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t hash_of(std::uint32_t four) {
  return (four * 2654435761u) >> (32 - kHashBits);
}

// Bits first-bit-first into bytes; at most 32 bits a call.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  void put(std::uint32_t bits, std::uint32_t count) {
    pending_ |= std::uint64_t{bits} << held_;
    held_ += count;
    if (held_ >= 32) {
      const auto low = static_cast<std::uint32_t>(pending_);
      for (int i = 0; i < 4; ++i) *out_++ = static_cast<std::uint8_t>(low >> (8 * i));
      pending_ >>= 32;
      held_ -= 32;
    }
  }
  // Pads to a byte boundary with zero bits.
  void align() {
    while (held_ > 0) {
      *out_++ = static_cast<std::uint8_t>(pending_);
      pending_ >>= 8;
      held_ = held_ > 8 ? held_ - 8 : 0;
    }
    pending_ = 0;
  }
  // After align(): a whole byte.
  void byte(std::uint8_t b) { *out_++ = b; }
  std::uint8_t* at() const { return out_; }  // bytes written so far end here (held bits aside)

 private:
  std::uint8_t* out_;
  std::uint64_t pending_ = 0;
  std::uint32_t held_ = 0;
};

std::size_t stored_blocks(const std::uint8_t* in, std::size_t size, bool last, std::uint8_t* out) {
  std::uint8_t* at = out;
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(kMostStored, size - done);
    const bool final_block = last && done + n == size;
    *at++ = final_block ? 1 : 0;  // BFINAL, BTYPE 00, the rest of the byte padding
    const auto length = static_cast<std::uint16_t>(n);
    const auto inverse = static_cast<std::uint16_t>(~length);
    *at++ = static_cast<std::uint8_t>(length);
    *at++ = static_cast<std::uint8_t>(length >> 8);
    *at++ = static_cast<std::uint8_t>(inverse);
    *at++ = static_cast<std::uint8_t>(inverse >> 8);
    if (n > 0) std::memcpy(at, in + done, n);
    at += n;
    done += n;
  } while (done < size);
  return static_cast<std::size_t>(at - out);
}

// The length of the match at `from` against `earlier`, at most `most`,
// the first kMinMatch bytes known to match.
std::size_t match_length(const std::uint8_t* earlier, const std::uint8_t* from, std::size_t most) {
  std::size_t n = kMinMatch;
  while (n + 8 <= most) {
    const std::uint64_t differ = load64(earlier + n) ^ load64(from + n);
    if (differ != 0) return n + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
    n += 8;
  }
  while (n < most && earlier[n] == from[n]) ++n;
  return n;
}

}  // namespace

std::size_t deflate_segment_bound(std::size_t size) {
  // Stored blocks, which a segment falls back to, are the larger: 5 bytes
  // a block; the fixed codes stop once they pass `size`, by at most a
  // match's bits and the ending.
  return size + 5 * (size / kMostStored + 1) + 16;
}

std::size_t deflate_segment(const std::uint8_t* in, std::size_t size, bool last,
                            std::uint8_t* out) {
  if (size == 0 && !last) return 0;
  thread_local std::array<std::uint32_t, std::size_t{1} << kHashBits> latest;
  latest.fill(0);
  BitWriter bits(out);
  bits.put(last ? 3 : 2, 3);  // BFINAL, BTYPE 01: the fixed codes
  // Past this the fixed codes are no smaller than storing the bytes.
  const std::uint8_t* const give_up = out + size;
  std::size_t i = 0;
  // The last match's distance, tried before the hash: a halftone's period
  // and a row's length come back match after match.
  std::size_t last_distance = 0;
  while (i + kMinMatch <= size) {
    const std::uint32_t four = load32(in + i);
    std::size_t candidate = 0;
    if (last_distance != 0 && i >= last_distance && load32(in + i - last_distance) == four) {
      candidate = i - last_distance;
    } else {
      std::uint32_t& slot = latest[hash_of(four)];
      candidate = slot;
      slot = static_cast<std::uint32_t>(i);
    }
    if (candidate < i && i - candidate <= kWindow && load32(in + candidate) == four) {
      last_distance = i - candidate;
      const std::size_t length =
          match_length(in + candidate, in + i, std::min(kMaxMatch, size - i));
      // The length's code and extra bits (at most 13) and the distance's
      // (at most 18) in one put.
      const Code& l = kTables.length[length];
      const Code d = distance_code(static_cast<std::uint32_t>(i - candidate));
      bits.put(l.bits | d.bits << l.count, l.count + d.count);
      i += length;
      // The match's last bytes start the next search's history too.
      if (i + 2 <= size && i >= 2)
        latest[hash_of(load32(in + i - 2))] = static_cast<std::uint32_t>(i - 2);
    } else {
      const Code& c = kTables.literal[in[i]];
      bits.put(c.bits, c.count);
      ++i;
    }
    if (bits.at() > give_up) return stored_blocks(in, size, last, out);
  }
  for (; i < size; ++i) {
    const Code& c = kTables.literal[in[i]];
    bits.put(c.bits, c.count);
  }
  bits.put(0, 7);  // the end of the block
  if (!last) {
    bits.put(0, 3);  // an empty stored block: BFINAL 0, BTYPE 00
    bits.align();
    for (const std::uint8_t b : {0x00, 0x00, 0xff, 0xff}) bits.byte(b);  // LEN 0, NLEN
  } else {
    bits.align();
  }
  const auto written = static_cast<std::size_t>(bits.at() - out);
  if (written > size + 5 * (size / kMostStored + 1)) return stored_blocks(in, size, last, out);
  return written;
}

}  // namespace kestravo::preview
