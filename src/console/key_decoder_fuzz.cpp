// Fuzz target for the key decoder: terminal input bytes arriving in bursts
// at fuzzer-chosen times.
//
// Input layout:
//   byte 0        bit 0: also load a terminal's own key strings (as terminfo
//                 would give them)
//   then records  one byte op: bits 0-5 the milliseconds that pass before the
//                 record (0-63, around the ESC timeout of 50); bit 6 set: only
//                 tell the decoder the time; else one length byte (1-32 after
//                 % 32 + 1) and that many input bytes, fed as one burst
//
// Checked:
// - every key is a wait_key text: one byte other than NUL and LF, or NUL and
//   a scan code that some key has;
// - the same bursts fed one byte at a time at the same moment give the same
//   keys and the same bell after every burst: how the kernel happens to cut
//   a burst into reads never changes what the user typed;
// - no more keys than bytes, no wait longer than the ESC timeout, and nothing
//   left pending once the timeout has passed after the last burst.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "console/key_decoder.h"
#include "console/keys.h"

namespace {

using kestravo::KeyDecoder;
using std::chrono::milliseconds;

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_key_text(const std::string& key) {
  // Scan codes of the keys without a character code: Shift+Tab, the Alt
  // letter rows, F1-F10, the editing and cursor keys, Alt digits, '-' and
  // '=', F11 and F12.
  static const std::set<int> kScanCodes = [] {
    using kestravo::keys::Scan;
    std::set<int> codes;
    for (Scan named : {Scan::kShiftTab, Scan::kHome, Scan::kUp, Scan::kPageUp, Scan::kLeft,
                       Scan::kRight, Scan::kEnd, Scan::kDown, Scan::kPageDown, Scan::kInsert,
                       Scan::kDelete, Scan::kF11, Scan::kF12}) {
      codes.insert(static_cast<int>(named));
    }
    for (int c = 16; c <= 25; ++c) codes.insert(c);
    for (int c = 30; c <= 38; ++c) codes.insert(c);
    for (int c = 44; c <= 50; ++c) codes.insert(c);
    for (int c = static_cast<int>(Scan::kF1); c <= static_cast<int>(Scan::kF10); ++c) {
      codes.insert(c);
    }
    for (int c = 120; c <= 131; ++c) codes.insert(c);
    return codes;
  }();
  // DEL and LF are never typed as such (DEL is Backspace, LF is ENTER); a
  // 127 comes only from its CP437 picture, the house (U+2302), a character.
  if (key.size() == 1) return key[0] != '\0' && key[0] != '\n';
  if (key.size() == 2) {
    return kestravo::keys::is_pc_key(key) &&
           kScanCodes.count(static_cast<unsigned char>(key[1])) == 1;
  }
  return false;
}

// Key strings of the kind terminfo describes, some outside the built-in forms.
const std::map<std::string, std::string> kTerminalStrings = {
    {"\x1b[1~", std::string("\0G", 2)},     // Home
    {"\x1b[4~", std::string("\0O", 2)},     // End
    {"\x1b[[A", std::string("\0;", 2)},     // F1
    {"\x1bOw", std::string("\0I", 2)},      // PgUp on a keypad
    {"\x1b[2$", std::string("\0R", 2)},     // Ins, shifted
    {"\x1b\x1b[A", std::string("\0H", 2)},  // Up with Meta sending ESC
};

struct Decoder {
  KeyDecoder decoder;
  std::vector<std::string> keys;
  int bells = 0;

  void collect() {
    while (auto key = decoder.next_key()) {
      check(is_key_text(*key));
      keys.push_back(*key);
    }
    if (decoder.take_bell()) ++bells;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Decoder whole;   // each burst fed at once
  Decoder single;  // each burst fed byte by byte
  if (data[0] & 1) {
    whole.decoder.add_sequences(kTerminalStrings);
    single.decoder.add_sequences(kTerminalStrings);
  }
  auto now = kestravo::Clock::time_point{} + std::chrono::hours(1);
  std::size_t fed = 0;
  std::size_t i = 1;
  while (i < size) {
    const std::uint8_t op = data[i++];
    now += milliseconds(op & 0x3f);
    if (op & 0x40) {
      whole.decoder.tick(now);
      single.decoder.tick(now);
    } else {
      if (i >= size) break;
      std::size_t length = data[i++] % 32 + 1;
      if (length > size - i) length = size - i;
      if (length == 0) break;
      const std::string burst(reinterpret_cast<const char*>(data + i), length);
      i += length;
      fed += length;
      whole.decoder.feed(burst, now);
      for (char c : burst) single.decoder.feed(std::string(1, c), now);
    }
    whole.collect();
    single.collect();
    check(whole.keys == single.keys);
    check(whole.bells == single.bells);
    check(whole.keys.size() <= fed);
    for (Decoder* d : {&whole, &single}) {
      const auto left = d->decoder.pending_timeout(now);
      check(!left || (*left >= milliseconds(0) && *left <= KeyDecoder::kEscTimeout));
    }
  }
  // Once the timeout has passed after the last bytes, nothing is pending.
  now += KeyDecoder::kEscTimeout;
  for (Decoder* d : {&whole, &single}) {
    d->decoder.tick(now);
    d->collect();
    check(!d->decoder.pending_timeout(now).has_value());
  }
  check(whole.keys == single.keys);
  return 0;
}
