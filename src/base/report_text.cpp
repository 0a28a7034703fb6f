#include "base/report_text.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

namespace kestravo {

std::string printable_for_report(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [](std::string& shown, unsigned char b) {
    shown += "\\x";
    shown += kHex[b >> 4];
    shown += kHex[b & 15];
  };
  std::string shown;
  shown.reserve(std::min(text.size(), limit) + 3);
  std::mbstate_t state{};
  std::size_t at = 0;
  while (at < text.size()) {
    // One character of the locale's set, or one byte that is none.
    wchar_t wide = 0;
    std::size_t n = std::mbrtowc(&wide, text.data() + at, text.size() - at, &state);
    const bool character =
        n != 0 && n != static_cast<std::size_t>(-1) && n != static_cast<std::size_t>(-2);
    if (!character) {
      state = std::mbstate_t{};
      n = 1;
    }
    // The cut falls between characters, after at most `limit` bytes.
    if (at + n > limit) break;
    if (character && wide == L'\\') {
      shown += "\\\\";
    } else if (character && std::iswprint(static_cast<wint_t>(wide))) {
      shown.append(text.substr(at, n));
    } else {
      // Not a character of the locale's, or a control character (C0, DEL and
      // C1 alike): every byte escaped.
      for (std::size_t i = at; i < at + n; ++i) escape(shown, static_cast<unsigned char>(text[i]));
    }
    at += n;
  }
  if (at < text.size()) shown += "...";
  return shown;
}

}  // namespace kestravo
