/*
 * Reads and writes single UTF-8 characters. The reader takes the length and the top bits from the
 * lead byte, then adds six bits for each continuation byte; the writer splits a code point the
 * same way. Only the reader validates, so the writer relies on its caller for a valid code point.
 */
#include "base/utf8.h"

namespace kestravo {

Utf8 read_utf8(std::string_view bytes, std::size_t* length, char32_t* code_point) {
  auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t needed;
  char32_t cp;
  unsigned char second_min = 0x80, second_max = 0xBF;  // excludes overlong and surrogate forms
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they are refused along with stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 3;
    cp = lead & 0x0F;
    // E0 80 80 would be an overlong form, and ED A0 80 would be the surrogate U+D800.
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    *length = 1;
    return Utf8::kInvalid;
  }
  for (std::size_t i = 1; i < needed; ++i) {
    // Neither output is written in this case.
    if (i >= bytes.size()) return Utf8::kIncomplete;
    auto c = static_cast<unsigned char>(bytes[i]);
    unsigned char min = i == 1 ? second_min : 0x80;
    unsigned char max = i == 1 ? second_max : 0xBF;
    if (c < min || c > max) {
      *length = i;
      // The faulty byte is not counted, as it may begin the next character: E2 82 41 drops two
      // bytes and keeps the A.
      return Utf8::kInvalid;
    }
    // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  *length = needed;
  *code_point = cp;
  return Utf8::kComplete;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace kestravo
