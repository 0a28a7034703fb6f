/*
 * Decodes a line strictly as UTF-8 into code points, then maps each one to a single printer byte.
 * Any decoding failure rejects the whole line, so a line is never partly converted.
 */
#include "flags/caption_text.h"

#include <optional>
#include <vector>

#include "console/cp437.h"

namespace kestravo {

namespace {

// The code points of strictly valid UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF); nullopt for anything else.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> code_points;
  code_points.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80) {
      code_points.push_back(lead);
      ++i;
      continue;
    }
    // C0 and C1 could only begin overlong forms, so they are rejected below, as are stray
    // continuation bytes and F5 upwards.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07, least = 0x10000;
    } else {
      return std::nullopt;
    }
    // Checked before the loop below, which would otherwise index past the end of the text.
    if (i + static_cast<std::size_t>(length) > text.size()) return std::nullopt;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      // For C3 A9, 0x03 shifted by six is 0xC0, and 0x29 makes it 0xE9.
      value = (value << 6) | (next & 0x3F);
    }
    // The lead byte alone lets some bad forms through: E0 80 AF gives 0x2F, below the least 0x800.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return std::nullopt;
    }
    code_points.push_back(value);
    i += static_cast<std::size_t>(length);
  }
  return code_points;
}

}  // namespace

std::string caption_for_printer(std::string_view line) {
  const std::optional<std::vector<char32_t>> code_points = decode_utf8(line);
  // Equal sizes mean ASCII alone, or an empty line, since every longer sequence yields fewer code
  // points than bytes.
  if (!code_points || code_points->size() == line.size()) return std::string(line);
  std::string bytes;
  bytes.reserve(code_points->size());
  for (const char32_t code_point : *code_points) {
    const std::optional<unsigned char> byte = cp437_from_unicode(code_point);
    bytes += byte ? static_cast<char>(*byte) : kPrinterFallback;
  }
  return bytes;
}

}  // namespace kestravo
