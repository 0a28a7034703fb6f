// The one UTF-8 codec: one character read from the start of some bytes, the
// length a lead byte announces, a text walked code point by code point, and
// one code point written. The key decoder, the code page's tables, the
// caption lines, the terminal's character set, the printer list's shell
// words and the end-to-end tests' terminal driver all use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestravo {

enum class Utf8 { kComplete, kIncomplete, kInvalid };

// Reads one UTF-8 character at the start of bytes (not empty). On kComplete
// *length and *code_point tell what was read; on kIncomplete the bytes are
// the valid start of a longer character; on kInvalid *length is the number
// of bytes to drop (the lead byte and the continuation bytes before the
// faulty one). Overlong forms, surrogates and code points above U+10FFFF are
// invalid.
Utf8 read_utf8(std::string_view bytes, std::size_t* length, char32_t* code_point);

// The length of the UTF-8 character that starts with lead, as read_utf8
// takes it when it is complete: 2 to 4, or 1 for a byte that starts none
// (ASCII, a continuation byte, C0, C1, F5 to FF).
constexpr std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Calls each(code_point) for the code points of strictly valid UTF-8 (no
// overlong forms, no surrogates, nothing beyond U+10FFFF) in order; false as
// soon as the text turns out not to be such UTF-8, a character cut off at
// its end included. Nothing is allocated.
template <typename Each>
bool for_each_code_point(std::string_view text, Each each) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      each(char32_t{lead});
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t code_point = 0;
    if (read_utf8(text.substr(i), &length, &code_point) != Utf8::kComplete) return false;
    each(code_point);
    i += length;
  }
  return true;
}

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace kestravo
