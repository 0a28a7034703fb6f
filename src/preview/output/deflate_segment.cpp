#include "preview/output/deflate_segment.h"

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

constexpr int kLitLenSymbols = 286;
constexpr std::size_t kMostNodes =
    2 *
    std::size_t{
        kLitLenSymbols};  // of a Huffman tree  // 0-255 bytes, 256 the block's end, 257-285 lengths
constexpr int kDistanceSymbols = 30;
constexpr int kCodeLengthSymbols = 19;
constexpr std::uint32_t kEndOfBlock = 256;

// The length symbols' first lengths and extra bits.
constexpr std::array<std::uint32_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint32_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// A match length's symbol (257-285) and its extra bits' value and count.
struct LengthSymbol {
  std::uint16_t symbol = 0;
  std::uint16_t extra = 0;
  std::uint32_t extra_count = 0;
};

constexpr std::array<LengthSymbol, kMaxMatch + 1> make_length_symbols() {
  std::array<LengthSymbol, kMaxMatch + 1> t{};
  for (std::uint32_t length = 3; length <= kMaxMatch; ++length) {
    std::uint32_t i = 28;
    while (kLengthBase[i] > length) --i;  // the largest base at or below: 258 is its own code
    t[length] = {static_cast<std::uint16_t>(257 + i),
                 static_cast<std::uint16_t>(length - kLengthBase[i]), kLengthExtra[i]};
  }
  return t;
}
constexpr auto kLengthSymbols = make_length_symbols();

// A distance's symbol (0-29) and its extra bits' value and count, for a
// distance of 1 to 32768.
struct DistanceSymbol {
  std::uint32_t symbol;
  std::uint32_t extra;
  std::uint32_t extra_count;
};

constexpr DistanceSymbol distance_symbol_of(std::uint32_t distance) {
  const std::uint32_t x = distance - 1;
  if (x < 4) return {x, 0, 0};
  const auto top = static_cast<std::uint32_t>(std::bit_width(x) - 1);
  const std::uint32_t code = 2 * top + ((x >> (top - 1)) & 1u);
  const std::uint32_t extra_count = top - 1;
  const std::uint32_t first = (2 + (code & 1u)) << extra_count;
  return {code, x - first, extra_count};
}

// The symbols of distances 1-256 by distance - 1, and of the others by
// (distance - 1) / 128 (above 256 a symbol spans a multiple of 128).
struct DistanceTables {
  std::array<std::uint8_t, 256> near{};
  std::array<std::uint8_t, 256> far{};
};
constexpr DistanceTables make_distance_tables() {
  DistanceTables t;
  for (std::uint32_t x = 0; x < 256; ++x) {
    t.near[x] = static_cast<std::uint8_t>(distance_symbol_of(x + 1).symbol);
    t.far[x] = static_cast<std::uint8_t>(distance_symbol_of(128 * x + 1).symbol);
  }
  return t;
}
constexpr DistanceTables kDistanceTables = make_distance_tables();
// The first distance of each symbol.
constexpr std::array<std::uint32_t, kDistanceSymbols> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

// The extra bits of each distance symbol.
constexpr std::array<std::uint32_t, kDistanceSymbols> kDistanceExtra = {
    0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

inline DistanceSymbol distance_symbol(std::uint32_t distance) {
  const std::uint32_t x = distance - 1;
  // Both looked up and one kept, with no branch to guess wrong.
  const std::uint32_t near = kDistanceTables.near[x & 255u];
  const std::uint32_t far = kDistanceTables.far[(x >> 7) & 255u];
  const std::uint32_t symbol = x < 256 ? near : far;
  return {symbol, distance - kDistanceBase[symbol], symbol < 4 ? 0 : symbol / 2 - 1};
}

// The fixed codes' bit lengths.
constexpr std::uint8_t fixed_litlen_length(int symbol) {
  if (symbol < 144) return 8;
  if (symbol < 256) return 9;
  if (symbol < 280) return 7;
  return 8;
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
// The hash of the 8 bytes at a place: keys longer than the 4 bytes a match
// needs keep the one entry for places that start long matches (a
// halftone's or a dithered colour's period back, the row above), and the
// pictures came out smaller, most of all the dithered ones.
std::uint32_t hash_of(std::uint64_t eight) {
  return static_cast<std::uint32_t>((eight * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
}

// Bits first-bit-first into bytes; at most 56 bits a call. Each call
// stores the 8 bytes of bits in hand and moves on by the whole bytes among
// them, with no branch: the buffer has kWriteSlack bytes of room past the
// last byte written.
constexpr std::size_t kWriteSlack = 8;
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  void put(std::uint64_t bits, std::uint32_t count) {
    pending_ |= bits << held_;
    held_ += count;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out_, &pending_, sizeof pending_);
    } else {
      for (std::size_t i = 0; i < sizeof pending_; ++i) {
        out_[i] = static_cast<std::uint8_t>(pending_ >> (8 * i));
      }
    }
    out_ += held_ >> 3;
    pending_ >>= held_ & ~7u;
    held_ &= 7u;
  }
  // Pads to a byte boundary with zero bits.
  void align() {
    if (held_ > 0) *out_++ = static_cast<std::uint8_t>(pending_);
    pending_ = 0;
    held_ = 0;
  }
  // After align(): whole bytes.
  void byte(std::uint8_t b) { *out_++ = b; }
  void bytes(const std::uint8_t* from, std::size_t n) {
    if (n > 0) std::memcpy(out_, from, n);
    out_ += n;
  }
  std::uint8_t* at() const { return out_; }  // bytes written so far end here (held bits aside)

 private:
  std::uint8_t* out_;
  std::uint64_t pending_ = 0;
  std::uint32_t held_ = 0;  // fewer than 8 between calls
};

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

// Bit lengths of a Huffman code for `n` symbols of these frequencies, none
// longer than `limit`: the code of least cost, or when that is too deep, the
// code of frequencies halved until it is not. A symbol of frequency 0 gets
// no code; at least two get one, so that the code is complete.
void huffman_lengths(const std::uint32_t* frequency, int n, int limit, std::uint8_t* lengths) {
  std::array<std::uint32_t, kLitLenSymbols> f{};
  int used = 0;
  for (int i = 0; i < n; ++i) {
    f[static_cast<std::size_t>(i)] = frequency[i];
    used += frequency[i] != 0;
  }
  for (int i = 0; used < 2 && i < n; ++i) {
    if (f[static_cast<std::size_t>(i)] == 0) {
      f[static_cast<std::size_t>(i)] = 1;
      ++used;
    }
  }
  while (true) {
    // Nodes: the leaves by frequency, then the joined ones in the order
    // made, whose frequencies come in order too (two queues, no heap).
    std::array<std::uint32_t, kMostNodes> weight{};
    std::array<int, kMostNodes> parent{};
    std::array<int, kLitLenSymbols> leaf{};  // symbols by frequency
    int leaves = 0;
    for (int i = 0; i < n; ++i) {
      if (f[static_cast<std::size_t>(i)] != 0) leaf[static_cast<std::size_t>(leaves++)] = i;
    }
    std::stable_sort(leaf.begin(), leaf.begin() + leaves, [&](int a, int b) {
      return f[static_cast<std::size_t>(a)] < f[static_cast<std::size_t>(b)];
    });
    for (int i = 0; i < leaves; ++i) {
      weight[static_cast<std::size_t>(i)] =
          f[static_cast<std::size_t>(leaf[static_cast<std::size_t>(i)])];
    }
    int next_leaf = 0, next_joined = leaves, made = leaves;
    auto take = [&] {
      if (next_leaf < leaves &&
          (next_joined >= made || weight[static_cast<std::size_t>(next_leaf)] <=
                                      weight[static_cast<std::size_t>(next_joined)])) {
        return next_leaf++;
      }
      return next_joined++;
    };
    while (made < 2 * leaves - 1) {
      const int a = take();
      const int b = take();
      weight[static_cast<std::size_t>(made)] =
          weight[static_cast<std::size_t>(a)] + weight[static_cast<std::size_t>(b)];
      parent[static_cast<std::size_t>(a)] = parent[static_cast<std::size_t>(b)] = made;
      ++made;
    }
    // Depths from the root (the last node made) down.
    std::array<int, kMostNodes> depth{};
    depth[static_cast<std::size_t>(made - 1)] = 0;
    int deepest = 0;
    for (int node = made - 2; node >= 0; --node) {
      depth[static_cast<std::size_t>(node)] =
          depth[static_cast<std::size_t>(parent[static_cast<std::size_t>(node)])] + 1;
      if (node < leaves) deepest = std::max(deepest, depth[static_cast<std::size_t>(node)]);
    }
    if (deepest <= limit) {
      std::fill(lengths, lengths + n, std::uint8_t{0});
      for (int i = 0; i < leaves; ++i) {
        lengths[leaf[static_cast<std::size_t>(i)]] =
            static_cast<std::uint8_t>(depth[static_cast<std::size_t>(i)]);
      }
      return;
    }
    for (int i = 0; i < n; ++i) {
      auto& v = f[static_cast<std::size_t>(i)];
      if (v != 0) v = (v >> 1) | 1u;
    }
  }
}

// The canonical codes of these bit lengths, bits reversed as deflate sends
// them.
void canonical_codes(const std::uint8_t* lengths, int n, Code* codes) {
  std::array<std::uint32_t, 16> count{};
  for (int i = 0; i < n; ++i) ++count[lengths[i]];
  count[0] = 0;
  std::array<std::uint32_t, 16> next{};
  std::uint32_t code = 0;
  for (std::size_t bits = 1; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  for (int i = 0; i < n; ++i) {
    const std::uint32_t length = lengths[i];
    codes[i] = length == 0 ? Code{} : Code{reversed(next[length]++, length), length};
  }
}

// The tokens of a block: a byte (distance 0) or a match, the distance in
// the top 16 bits, the distance's symbol in bits 9-13 and the byte or the
// length in the low 9.
constexpr std::size_t kBlockTokens = 1 << 15;
// The first block of a segment, and one after a stored block, is half as
// long: data that does not pack is found as soon as before.
constexpr std::size_t kTryTokens = kBlockTokens / 2;

struct Block {
  std::array<std::uint32_t, kBlockTokens> tokens{};
  std::size_t count = 0;
  std::array<std::uint32_t, kLitLenSymbols> litlen{};
  std::array<std::uint32_t, kDistanceSymbols> distance{};
  void clear() {
    count = 0;
    litlen.fill(0);
    litlen[kEndOfBlock] = 1;
    distance.fill(0);
  }
};

// A block's dynamic code: its lengths, its codes, and the header that sends
// them (the code lengths as runs, in the code-length code).
struct DynamicCode {
  std::array<std::uint8_t, kLitLenSymbols + kDistanceSymbols> lengths{};
  int litlen_count = 257;
  int distance_count = 1;
  std::array<Code, kLitLenSymbols> litlen{};
  std::array<Code, kDistanceSymbols> distance{};
  // The runs: symbol 0-18 in the low byte, the extra bits' value above.
  std::array<std::uint16_t, kLitLenSymbols + kDistanceSymbols> runs{};
  int run_count = 0;
  std::array<std::uint8_t, kCodeLengthSymbols> length_lengths{};
  std::array<Code, kCodeLengthSymbols> length_codes{};
  int length_lengths_sent = 4;
  std::uint64_t header_bits = 0;
};

constexpr std::array<int, kCodeLengthSymbols> kCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

void make_dynamic(const Block& block, DynamicCode& code) {
  std::uint8_t* lengths = code.lengths.data();
  huffman_lengths(block.litlen.data(), kLitLenSymbols, 15, lengths);
  huffman_lengths(block.distance.data(), kDistanceSymbols, 15, lengths + kLitLenSymbols);
  code.litlen_count = kLitLenSymbols;
  while (code.litlen_count > 257 && lengths[code.litlen_count - 1] == 0) --code.litlen_count;
  code.distance_count = kDistanceSymbols;
  while (code.distance_count > 1 && lengths[kLitLenSymbols + code.distance_count - 1] == 0) {
    --code.distance_count;
  }
  canonical_codes(lengths, kLitLenSymbols, code.litlen.data());
  canonical_codes(lengths + kLitLenSymbols, kDistanceSymbols, code.distance.data());
  // The lengths sent, literal/length then distance ones, as runs.
  std::array<std::uint8_t, kLitLenSymbols + kDistanceSymbols> sent{};
  int n = 0;
  for (int i = 0; i < code.litlen_count; ++i) sent[static_cast<std::size_t>(n++)] = lengths[i];
  for (int i = 0; i < code.distance_count; ++i) {
    sent[static_cast<std::size_t>(n++)] = lengths[kLitLenSymbols + i];
  }
  std::array<std::uint32_t, kCodeLengthSymbols> frequency{};
  code.run_count = 0;
  auto add = [&](std::uint32_t symbol, std::uint32_t extra) {
    code.runs[static_cast<std::size_t>(code.run_count++)] =
        static_cast<std::uint16_t>(symbol | extra << 8);
    ++frequency[symbol];
  };
  for (int i = 0; i < n;) {
    const std::uint8_t v = sent[static_cast<std::size_t>(i)];
    int run = 1;
    while (i + run < n && sent[static_cast<std::size_t>(i) + static_cast<std::size_t>(run)] == v) {
      ++run;
    }
    i += run;
    if (v == 0) {
      while (run >= 11) {
        const int m = std::min(run, 138);
        add(18, static_cast<std::uint32_t>(m - 11));
        run -= m;
      }
      if (run >= 3) {
        add(17, static_cast<std::uint32_t>(run - 3));
        run = 0;
      }
    } else {
      add(v, 0);
      --run;
      while (run >= 3) {
        const int m = std::min(run, 6);
        add(16, static_cast<std::uint32_t>(m - 3));
        run -= m;
      }
    }
    for (; run > 0; --run) add(v, 0);
  }
  huffman_lengths(frequency.data(), kCodeLengthSymbols, 7, code.length_lengths.data());
  canonical_codes(code.length_lengths.data(), kCodeLengthSymbols, code.length_codes.data());
  code.length_lengths_sent = kCodeLengthSymbols;
  while (code.length_lengths_sent > 4 &&
         code.length_lengths[static_cast<std::size_t>(
             kCodeLengthOrder[static_cast<std::size_t>(code.length_lengths_sent - 1)])] == 0) {
    --code.length_lengths_sent;
  }
  code.header_bits = 5 + 5 + 4 + 3 * static_cast<std::uint64_t>(code.length_lengths_sent);
  for (int r = 0; r < code.run_count; ++r) {
    const std::uint32_t symbol = code.runs[static_cast<std::size_t>(r)] & 0xFFu;
    code.header_bits += code.length_lengths[symbol];
    code.header_bits += symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0;
  }
}

// The bits a block's tokens take in codes of these lengths (extra bits in).
std::uint64_t block_bits(const Block& block, const std::uint8_t* litlen_lengths,
                         const std::uint8_t* distance_lengths) {
  std::uint64_t bits = 0;
  for (int s = 0; s < kLitLenSymbols; ++s) {
    const std::uint64_t f = block.litlen[static_cast<std::size_t>(s)];
    if (f == 0) continue;
    bits +=
        f * (litlen_lengths[s] + (s > 256 ? kLengthExtra[static_cast<std::size_t>(s - 257)] : 0));
  }
  for (int s = 0; s < kDistanceSymbols; ++s) {
    const std::uint64_t f = block.distance[static_cast<std::size_t>(s)];
    if (f == 0) continue;
    bits += f * (distance_lengths[s] + (s < 4 ? 0 : static_cast<std::uint32_t>(s / 2 - 1)));
  }
  return bits;
}

// The fixed codes, over the 288 literal/length symbols they are defined on
// (the last two never sent, but they count in the canonical order).
constexpr int kFixedLitLenSymbols = 288;
struct FixedCode {
  std::array<std::uint8_t, kFixedLitLenSymbols> litlen_lengths{};
  std::array<std::uint8_t, kDistanceSymbols> distance_lengths{};
  std::array<Code, kFixedLitLenSymbols> litlen{};
  std::array<Code, kDistanceSymbols> distance{};
};

FixedCode make_fixed() {
  FixedCode f;
  for (int s = 0; s < kFixedLitLenSymbols; ++s) {
    f.litlen_lengths[static_cast<std::size_t>(s)] = fixed_litlen_length(s);
  }
  f.distance_lengths.fill(5);
  canonical_codes(f.litlen_lengths.data(), kFixedLitLenSymbols, f.litlen.data());
  canonical_codes(f.distance_lengths.data(), kDistanceSymbols, f.distance.data());
  return f;
}
const FixedCode kFixed = make_fixed();

// A block's tokens and its end in these codes, a match's length and
// distance in one put (at most 15 + 5 and 15 + 13 bits).
void put_tokens(BitWriter& writer, const Block& block, const Code* litlen, const Code* distance) {
  // A copy of its own, whose state the byte stores cannot alias: it stays
  // in registers.
  BitWriter bits = writer;
  // Each length's code with its extra bits, for this block's codes.
  std::array<Code, kMaxMatch + 1> length_codes{};
  for (std::size_t length = 3; length <= kMaxMatch; ++length) {
    const LengthSymbol& l = kLengthSymbols[length];
    const Code& c = litlen[l.symbol];
    length_codes[length] = {c.bits | std::uint32_t{l.extra} << c.count, c.count + l.extra_count};
  }
  const Code* distance_extra = distance;
  // No branch on whether a token is a byte or a match (data like a noise
  // picture's mixes them at random): both are looked up, one is kept.
  const std::size_t count = block.count;
  for (std::size_t t = 0; t < count; ++t) {
    const std::uint32_t token = block.tokens[t];
    const std::uint32_t d = token >> 16;
    const std::uint32_t low = token & 0x1FFu;
    const std::uint32_t symbol = token >> 9 & 31u;
    const bool match = d != 0;
    const Code& literal_code = litlen[low];
    const Code& length_code = length_codes[std::min<std::uint32_t>(low, kMaxMatch)];
    const Code first = match ? length_code : literal_code;
    const Code& dc = distance_extra[symbol];
    const std::uint64_t distance_bits =
        match ? (dc.bits | (d - kDistanceBase[symbol]) << dc.count) : 0;
    const std::uint32_t distance_count = match ? dc.count + kDistanceExtra[symbol] : 0;
    bits.put(first.bits | distance_bits << first.count, first.count + distance_count);
  }
  const Code& end = litlen[kEndOfBlock];
  bits.put(end.bits, end.count);
  writer = bits;
}

// Stored blocks of in[0, size): after align, up to kMostStored bytes each;
// the last of them final when `final_block`.
void put_stored(BitWriter& bits, const std::uint8_t* in, std::size_t size, bool final_block) {
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(kMostStored, size - done);
    const bool is_final = final_block && done + n == size;
    bits.put(is_final ? 1 : 0, 3);  // BFINAL, BTYPE 00
    bits.align();
    const auto length = static_cast<std::uint16_t>(n);
    const auto inverse = static_cast<std::uint16_t>(~length);
    bits.byte(static_cast<std::uint8_t>(length));
    bits.byte(static_cast<std::uint8_t>(length >> 8));
    bits.byte(static_cast<std::uint8_t>(inverse));
    bits.byte(static_cast<std::uint8_t>(inverse >> 8));
    bits.bytes(in + done, n);
    done += n;
  } while (done < size);
}

std::uint64_t stored_bits(std::size_t size) {
  return 8 * (static_cast<std::uint64_t>(size) + 5 * (size / kMostStored + 1)) + 7;
}

// The blocks as they are made: each in the cheapest of the dynamic codes,
// the fixed ones or stored, runs of stored ones joined.
class BlockWriter {
 public:
  BlockWriter(std::uint8_t* out, const std::uint8_t* in) : bits_(out), in_(in), out_(out) {}

  // The block of tokens for in[from, to); `final_block` when it ends the stream.
  // Returns whether it went stored.
  bool write(const Block& block, std::size_t from, std::size_t to, bool final_block) {
    make_dynamic(block, dynamic_);
    const std::uint8_t* lengths = dynamic_.lengths.data();
    const std::uint64_t dynamic_bits =
        3 + dynamic_.header_bits + block_bits(block, lengths, lengths + kLitLenSymbols);
    const std::uint64_t fixed_bits =
        3 + block_bits(block, kFixed.litlen_lengths.data(), kFixed.distance_lengths.data());
    const std::uint64_t stored = stored_bits(to - from);
    if (stored < dynamic_bits && stored < fixed_bits) {
      if (stored_to_ != from) flush_stored(false);
      if (stored_to_ != from) stored_from_ = from;
      stored_to_ = to;
      if (final_block) flush_stored(true);
      return true;
    }
    flush_stored(false);
    if (fixed_bits <= dynamic_bits) {
      bits_.put(final_block ? 3 : 2, 3);  // BFINAL, BTYPE 01: the fixed codes
      put_tokens(bits_, block, kFixed.litlen.data(), kFixed.distance.data());
      return false;
    }
    bits_.put(final_block ? 5 : 4, 3);  // BFINAL, BTYPE 10: dynamic codes
    bits_.put(static_cast<std::uint32_t>(dynamic_.litlen_count - 257), 5);
    bits_.put(static_cast<std::uint32_t>(dynamic_.distance_count - 1), 5);
    bits_.put(static_cast<std::uint32_t>(dynamic_.length_lengths_sent - 4), 4);
    for (int i = 0; i < dynamic_.length_lengths_sent; ++i) {
      bits_.put(dynamic_.length_lengths[static_cast<std::size_t>(
                    kCodeLengthOrder[static_cast<std::size_t>(i)])],
                3);
    }
    for (int r = 0; r < dynamic_.run_count; ++r) {
      const std::uint32_t run = dynamic_.runs[static_cast<std::size_t>(r)];
      const std::uint32_t symbol = run & 0xFFu;
      const Code& c = dynamic_.length_codes[symbol];
      bits_.put(c.bits, c.count);
      if (symbol >= 16) bits_.put(run >> 8, symbol == 16 ? 2 : symbol == 17 ? 3 : 7);
    }
    put_tokens(bits_, block, dynamic_.litlen.data(), dynamic_.distance.data());
    return false;
  }

  // Bytes stored as they are, after the blocks so far.
  void store(std::size_t from, std::size_t to, bool final_block) {
    if (stored_to_ != from) flush_stored(false);
    if (stored_to_ != from) stored_from_ = from;
    stored_to_ = to;
    if (final_block) flush_stored(true);
  }

  // A segment that is not the last ends on a byte boundary: an empty
  // stored block, as a sync flush makes.
  std::size_t end(bool last) {
    flush_stored(false);
    if (!last) {
      bits_.put(0, 3);
      bits_.align();
      for (const std::uint8_t b : {0x00, 0x00, 0xff, 0xff}) bits_.byte(b);  // LEN 0, NLEN
    } else {
      bits_.align();
    }
    return static_cast<std::size_t>(bits_.at() - out_);
  }

 private:
  void flush_stored(bool final_block) {
    if (stored_to_ == kNone) return;
    put_stored(bits_, in_ + stored_from_, stored_to_ - stored_from_, final_block);
    stored_to_ = kNone;
  }
  static constexpr std::size_t kNone = ~std::size_t{0};
  BitWriter bits_;
  const std::uint8_t* in_;
  std::uint8_t* out_;
  std::size_t stored_from_ = 0;
  std::size_t stored_to_ = kNone;
  DynamicCode dynamic_;
};

}  // namespace

std::size_t deflate_segment_bound(std::size_t size) {
  // Stored blocks are the most a block can take: 5 bytes a stored block of
  // at most kMostStored bytes; a block ends at least every kBlockTokens
  // bytes, and each may start a run of stored ones with its own header and
  // a byte of padding (6 bytes); and the sync block's 5 bytes, a partial
  // byte or two, and the bit writer's slack.
  return size + 5 * (size / kMostStored + 1) + 6 * (size / kBlockTokens + 2) + 16 + kWriteSlack;
}

std::size_t deflate_segment(const std::uint8_t* in, std::size_t size, bool last,
                            std::uint8_t* out) {
  if (size == 0 && !last) return 0;
  thread_local std::array<std::uint32_t, std::size_t{1} << kHashBits> latest;
  thread_local Block block;
  latest.fill(0);
  block.clear();
  BlockWriter writer(out, in);
  std::size_t i = 0;
  std::size_t block_from = 0;
  // Blocks that went stored one after another: past two, the rest of the
  // segment is stored without looking for matches.
  int stored_in_a_row = 0;
  std::size_t block_tokens = kTryTokens;
  auto end_block = [&](std::size_t to) {
    const bool final_block = last && to == size;
    stored_in_a_row = writer.write(block, block_from, to, final_block) ? stored_in_a_row + 1 : 0;
    block_tokens = stored_in_a_row > 0 ? kTryTokens : kBlockTokens;
    block.clear();
    block_from = to;
  };
  auto literal = [&](std::uint8_t byte) {
    block.tokens[block.count++] = byte;
    ++block.litlen[byte];
  };
  // The last match's distance, tried before the hash: a halftone's period
  // and a row's length come back match after match.
  std::size_t last_distance = 0;
  // The hash reads 8 bytes: the last 7 of the segment are bytes.
  while (i + 8 <= size && stored_in_a_row < 2) {
    const std::uint64_t eight = load64(in + i);
    const auto four = static_cast<std::uint32_t>(eight);
    std::size_t candidate = 0;
    if (i >= 1 && load32(in + i - 1) == four) {
      // A run of one byte: distance 1 has no extra bits, where the row
      // above (blank paper, solid ink) would cost a dozen a match.
      candidate = i - 1;
    } else if (last_distance != 0 && i >= last_distance && load32(in + i - last_distance) == four) {
      candidate = i - last_distance;
    } else {
      std::uint32_t& slot = latest[hash_of(eight)];
      candidate = slot;
      slot = static_cast<std::uint32_t>(i);
    }
    if (candidate < i && i - candidate <= kWindow && load32(in + candidate) == four) {
      const std::size_t distance = i - candidate;
      last_distance = distance;
      const std::size_t length =
          match_length(in + candidate, in + i, std::min(kMaxMatch, size - i));
      const std::uint32_t distance_code =
          distance_symbol(static_cast<std::uint32_t>(distance)).symbol;
      block.tokens[block.count++] =
          static_cast<std::uint32_t>(distance << 16 | distance_code << 9 | length);
      ++block.litlen[kLengthSymbols[length].symbol];
      ++block.distance[distance_code];
      i += length;
      // The match's last bytes start the next search's history too.
      if (i + 6 <= size) latest[hash_of(load64(in + i - 2))] = static_cast<std::uint32_t>(i - 2);
    } else {
      literal(in[i]);
      ++i;
    }
    if (block.count == block_tokens) end_block(i);
  }
  if (stored_in_a_row >= 2) {
    if (i < size) writer.store(i, size, last);
    return writer.end(last);
  }
  for (; i < size; ++i) {
    literal(in[i]);
    if (block.count == block_tokens) end_block(i + 1);
  }
  // The last block, unless the tokens came out even (it is written then);
  // an empty stream's one block too.
  if (block.count > 0 || (last && size == 0)) end_block(size);
  return writer.end(last);
}

}  // namespace kestravo::preview
