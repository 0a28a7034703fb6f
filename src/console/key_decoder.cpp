#include "console/key_decoder.h"

#include <algorithm>
#include <utility>

#include "base/cp437.h"
#include "base/utf8.h"
#include "console/key_forms.h"
#include "console/keys.h"

namespace kestravo {
namespace {

constexpr char kEsc = keys::kEscape;

using keys::pc_key;

// The PC scan code of Alt plus a key, by its character (letters in either case).
std::optional<unsigned char> alt_scan(unsigned char c) {
  static constexpr std::string_view kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static constexpr unsigned char kRowStart[] = {16, 30, 44};
  if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
  for (int row = 0; row < 3; ++row) {
    std::size_t at = kRows[row].find(static_cast<char>(c));
    if (at != std::string_view::npos) return static_cast<unsigned char>(kRowStart[row] + at);
  }
  if (c >= '1' && c <= '9') return static_cast<unsigned char>(120 + (c - '1'));
  if (c == '0') return 129;
  if (c == '-') return 130;
  if (c == '=') return 131;
  return std::nullopt;
}

bool is_parameter(unsigned char c) {
  return c >= 0x30 && c <= 0x3F;
}
bool is_intermediate(unsigned char c) {
  return c >= 0x20 && c <= 0x2F;
}
bool is_final(unsigned char c) {
  return c >= 0x40 && c <= 0x7E;
}

}  // namespace

KeyDecoder::KeyDecoder() {
  add_sequences(built_in_key_forms());
}

void KeyDecoder::add_sequences(const std::map<std::string, std::string>& sequences) {
  for (const auto& [sequence, key] : sequences) {
    if (sequence.size() < 2 || sequence[0] != kEsc || key.empty()) continue;
    sequences_[sequence] = key;
    longest_sequence_ = std::max(longest_sequence_, sequence.size());
  }
}

void KeyDecoder::feed(std::string_view bytes, Clock::time_point now) {
  // Bytes left from an earlier burst that were never resolved by tick are
  // resolved first: they cannot join with bytes that came this much later.
  if (!pending_.empty() && now - pending_since_ >= kEscTimeout) decode(/*timed_out=*/true);
  if (bytes.empty()) return;
  pending_.append(bytes);
  pending_since_ = now;
  decode(/*timed_out=*/false);
}

void KeyDecoder::tick(Clock::time_point now) {
  if (!pending_.empty() && now - pending_since_ >= kEscTimeout) decode(/*timed_out=*/true);
}

std::optional<std::chrono::milliseconds> KeyDecoder::pending_timeout(Clock::time_point now) const {
  if (pending_.empty()) return std::nullopt;
  auto left = pending_since_ + kEscTimeout - now;
  if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

std::optional<std::string> KeyDecoder::next_key() {
  if (keys_.empty()) return std::nullopt;
  std::string key = std::move(keys_.front());
  keys_.pop_front();
  return key;
}

bool KeyDecoder::take_bell() {
  return std::exchange(bell_, false);
}

void KeyDecoder::reset() {
  pending_.clear();
  cr_since_.reset();
  keys_.clear();
  bell_ = false;
}

void KeyDecoder::decode(bool timed_out) {
  while (!pending_.empty()) {
    auto c = static_cast<unsigned char>(pending_[0]);
    std::size_t used = 1;
    if (c == kEsc) {
      used = decode_escape(timed_out);
    } else if (c >= 0x80) {
      used = decode_utf8(timed_out);
    } else if (c == '\n' && cr_since_ == pending_since_) {
      // A terminal whose Return key sends CR LF, or a pasted CR LF line end:
      // the LF right behind a CR that came at the same moment (in the same
      // read) is part of that ENTER.
    } else if (c == '\r' || c == '\n') {
      emit(std::string(keys::kEnterKey));
    } else if (c == 0x7F || c == 0x08) {
      emit(std::string(1, keys::kBackspace));
    } else if (c != 0x00) {  // NUL (Ctrl+Space) has no PC character code
      emit(std::string(1, static_cast<char>(c)));
    }
    if (used == 0) break;  // waiting for more bytes
    cr_since_ = c == '\r' ? std::optional<Clock::time_point>(pending_since_) : std::nullopt;
    pending_.erase(0, used);
  }
}

std::size_t KeyDecoder::decode_escape(bool timed_out) {
  const std::string_view p = pending_;
  // A known form at the front; the longest wins.
  for (std::size_t n = std::min(p.size(), longest_sequence_); n >= 2; --n) {
    auto it = sequences_.find(std::string(p.substr(0, n)));
    if (it != sequences_.end()) {
      emit(it->second);
      return n;
    }
  }
  // The start of a known form (a terminal's own string may follow no syntax).
  if (!timed_out) {
    auto it = sequences_.lower_bound(pending_);
    if (it != sequences_.end() && it->first.starts_with(p)) return 0;
  }
  if (p.size() == 1) {
    if (!timed_out) return 0;
    emit(std::string(1, kEsc));
    return 1;
  }
  switch (p[1]) {
    case kEsc:  // ESC pressed twice, or ESC and then a key's sequence
      emit(std::string(1, kEsc));
      return 1;
    case '[':
      return decode_csi(timed_out);
    case 'O':
      return decode_ss3(timed_out);
    default:
      return decode_alt_chord(timed_out);
  }
}

std::size_t KeyDecoder::decode_csi(bool timed_out) {
  const std::string_view p = pending_;
  std::size_t i = 2;
  if (p.size() > 2 && p[2] == '[') {
    // The Linux console's ESC [ [ letter; the known ones were matched already.
    if (p.size() == 3) return timed_out ? 3 : 0;
    return is_final(static_cast<unsigned char>(p[3])) ? 4 : 3;
  }
  while (i < p.size() && is_parameter(static_cast<unsigned char>(p[i]))) ++i;
  // rxvt ends its shifted editing keys with '$' (ESC [ 3 $), which would be an
  // intermediate byte by the rules; no key sends an intermediate byte else.
  if (i < p.size() && p[i] == '$') {
    ++i;
  } else {
    while (i < p.size() && is_intermediate(static_cast<unsigned char>(p[i]))) ++i;
    if (i == p.size()) return timed_out ? i : 0;  // cut short: dropped on timeout
    auto last = static_cast<unsigned char>(p[i]);
    if (!is_final(last)) return i;  // broken off: drop what came so far
    ++i;
  }
  // A modifier form of a known key: the plain key.
  const std::string_view parameters = p.substr(2, i - 3);
  const char final_byte = p[i - 1];
  std::size_t semicolon = parameters.find(';');
  std::string_view base =
      semicolon == std::string_view::npos ? parameters : parameters.substr(0, semicolon);
  std::string plain[2];
  if (final_byte == '^' || final_byte == '@' || final_byte == '$') {
    // rxvt: Ctrl, Ctrl+Shift and Shift of CSI n ~
    plain[0] = std::string("\x1b[").append(parameters) + "~";
  } else if (semicolon != std::string_view::npos && final_byte == '~') {
    // xterm: CSI n ; modifier ~
    plain[0] = std::string("\x1b[").append(base) + "~";
  } else if (semicolon != std::string_view::npos && (base.empty() || base == "1")) {
    // xterm: CSI 1 ; modifier letter, for the arrows, Home, End and F1-F4
    plain[0] = std::string("\x1b[") + final_byte;
    plain[1] = std::string("\x1bO") + final_byte;
  }
  for (const std::string& form : plain) {
    auto it = form.empty() ? sequences_.end() : sequences_.find(form);
    if (it != sequences_.end()) {
      emit(it->second);
      break;
    }
  }
  return i;
}

std::size_t KeyDecoder::decode_ss3(bool timed_out) {
  const std::string_view p = pending_;
  // Old xterm modifier forms put digits between SS3 and the letter (ESC O 5 A).
  std::size_t i = 2;
  while (i < p.size() && p[i] >= '0' && p[i] <= '9') ++i;
  if (i == p.size()) {
    if (!timed_out) return 0;
    if (i == 2) {
      // ESC O and nothing after it: Alt+O.
      emit(pc_key(*alt_scan('O')));
      return 2;
    }
    return i;
  }
  auto last = static_cast<unsigned char>(p[i]);
  if (!is_final(last)) {
    if (i == 2) {
      // Alt+O followed by a key that starts no sequence.
      emit(pc_key(*alt_scan('O')));
      return 2;
    }
    return i;
  }
  if (i > 2) {
    auto it = sequences_.find(std::string("\x1bO") + static_cast<char>(last));
    if (it != sequences_.end()) emit(it->second);
  }
  return i + 1;
}

std::size_t KeyDecoder::decode_alt_chord(bool timed_out) {
  const std::string_view p = pending_;
  auto c = static_cast<unsigned char>(p[1]);
  if (c >= 0x80) {
    // Alt plus a non-ASCII character: no PC key; the chord is dropped whole.
    std::size_t length = 1;
    char32_t code_point;
    switch (read_utf8(p.substr(1), &length, &code_point)) {
      case Utf8::kComplete:
        return 1 + length;
      case Utf8::kIncomplete:
        return timed_out ? p.size() : 0;
      case Utf8::kInvalid:
        return 1;  // the ESC goes; the faulty byte is decoded (and refused) on its own
    }
  }
  if (auto scan = alt_scan(c)) emit(pc_key(*scan));
  return 2;
}

std::size_t KeyDecoder::decode_utf8(bool timed_out) {
  std::size_t length = 1;
  char32_t code_point = 0;
  switch (read_utf8(pending_, &length, &code_point)) {
    case Utf8::kIncomplete:
      if (!timed_out) return 0;
      bell_ = true;
      return pending_.size();
    case Utf8::kInvalid:
      bell_ = true;
      return length;
    case Utf8::kComplete:
      break;
  }
  std::optional<unsigned char> byte = cp437_from_unicode(code_point);
  // A character CP437 has only as the picture of a control code (☺ is 0x01)
  // would act as that control key: it is refused like a missing one.
  if (!byte || *byte < 0x20) {
    bell_ = true;
  } else {
    emit(std::string(1, static_cast<char>(*byte)));
  }
  return length;
}

}  // namespace kestravo
