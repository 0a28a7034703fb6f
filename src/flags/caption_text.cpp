#include "flags/caption_text.h"

#include <iconv.h>
#include <locale.h>

#include <bit>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/cp437.h"
#include "base/utf8.h"

namespace kestravo {

namespace {

// An accent written as a combining character (U+0300 to U+036F): PC437 has
// none, and it is dropped, the letter before it printed plain.
bool is_combining_accent(char32_t c) {
  return c >= 0x300 && c <= 0x36F;
}

// The blocks whose characters may be transliterated: Latin letters beyond
// ASCII (Latin-1 Supplement, Extended-A and -B, Extended Additional), the
// punctuation and symbol blocks from General Punctuation to Miscellaneous
// Symbols and Arrows, and the Latin ligatures.
bool transliterable_block(char32_t c) {
  return (c >= 0x80 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF) ||
         (c >= 0x2000 && c <= 0x2BFF) || (c >= 0xFB00 && c <= 0xFB06);
}

// glibc's transliteration of one character into IBM437, in the C.UTF-8
// locale whatever the user's (C where it is missing), so that a file prints
// the same everywhere; nullopt where it has none (glibc gives "?"). The
// converter is opened at the first use, and each character asked once.
class Transliteration {
 public:
  std::optional<std::string> of(char32_t c) {
    if (const auto known = cache_.find(c); known != cache_.end()) return known->second;
    std::optional<std::string> result = convert(c);
    cache_.emplace(c, result);
    return result;
  }

 private:
  std::optional<std::string> convert(char32_t c) {
    if (!opened_) open();
    if (converter_ == reinterpret_cast<iconv_t>(-1) || locale_ == nullptr) return std::nullopt;
    char in[4];
    std::memcpy(in, &c, sizeof in);  // UTF-32 in the machine's byte order
    char out[32];
    char* in_at = in;
    char* out_at = out;
    std::size_t in_left = sizeof in;
    std::size_t out_left = sizeof out;
    const locale_t before = ::uselocale(locale_);
    ::iconv(converter_, nullptr, nullptr, nullptr, nullptr);
    const std::size_t n = ::iconv(converter_, &in_at, &in_left, &out_at, &out_left);
    ::uselocale(before);
    if (n == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
    std::string bytes(out, static_cast<std::size_t>(out_at - out));
    if (bytes.empty() || bytes == "?") return std::nullopt;
    return bytes;
  }

  void open() {
    opened_ = true;
    locale_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (locale_ == nullptr) locale_ = ::newlocale(LC_CTYPE_MASK, "C", nullptr);
    // UTF-32 in the machine's own byte order, as convert() hands it over.
    converter_ = ::iconv_open("IBM437//TRANSLIT",
                              std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE");
  }

  bool opened_ = false;
  iconv_t converter_ = reinterpret_cast<iconv_t>(-1);
  locale_t locale_ = nullptr;
  std::unordered_map<char32_t, std::optional<std::string>> cache_;
};

Transliteration& transliteration() {
  static Transliteration one;
  return one;
}

}  // namespace

bool captions_are_utf8(std::span<const std::string> lines) {
  bool beyond_ascii = false;
  for (const std::string& line : lines) {
    bool printable = true;
    const bool utf8 = for_each_code_point(line, [&](char32_t c) {
      if (c < 0x80 || !printable) return;
      beyond_ascii = true;
      if (cp437_from_unicode(c) || is_combining_accent(c)) return;
      printable = transliterable_block(c) && transliteration().of(c).has_value();
    });
    if (!utf8 || !printable) return false;
  }
  return beyond_ascii;
}

std::string caption_for_printer(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size());
  for_each_code_point(line, [&](char32_t code_point) {
    if (const std::optional<unsigned char> byte = cp437_from_unicode(code_point)) {
      bytes += static_cast<char>(*byte);
    } else if (is_combining_accent(code_point)) {
      // Dropped.
    } else if (const std::optional<std::string> other = transliteration().of(code_point)) {
      bytes += *other;
    } else {
      bytes += '?';
    }
  });
  return bytes;
}

}  // namespace kestravo
