#include "flags/caption_text.h"

#include <optional>

#include "console/cp437.h"

namespace kestravo {

namespace {

// Calls each(code_point) for the code points of strictly valid UTF-8 (no
// overlong forms, no surrogates, nothing beyond U+10FFFF) in order; false as
// soon as the text turns out not to be such UTF-8. Nothing is allocated: a
// caption line may be as long as the file.
template <typename Each>
bool for_each_code_point(std::string_view text, Each each) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80) {
      each(lead);
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(length) > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    each(value);
    i += static_cast<std::size_t>(length);
  }
  return true;
}

}  // namespace

bool caption_goes_as_it_stands(std::string_view line) {
  bool beyond_ascii = false;
  const bool utf8 = for_each_code_point(line, [&](char32_t c) { beyond_ascii |= c >= 0x80; });
  return !utf8 || !beyond_ascii;
}

std::string caption_for_printer(std::string_view line) {
  if (caption_goes_as_it_stands(line)) return std::string(line);
  std::string bytes;
  bytes.reserve(line.size());  // never more bytes than the UTF-8 had
  for_each_code_point(line, [&](char32_t code_point) {
    const std::optional<unsigned char> byte = cp437_from_unicode(code_point);
    bytes += byte ? static_cast<char>(*byte) : kPrinterFallback;
  });
  return bytes;
}

}  // namespace kestravo
