/*
 * Makes outside text fit for a report line in one pass, cutting first so that no escape is split.
 */
#include "printer/report_text.h"

namespace kestravo {

std::string printable_for_report(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool cut = text.size() > limit;
  if (cut) text = text.substr(0, limit);
  std::string shown;
  shown.reserve(text.size() + 3);
  for (const char c : text) {
    // Unsigned, since a negative char shifted right could not index kHex.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      shown += "\\\\";
    } else if (b < ' ' || b >= 127) {
      shown += "\\x";
      shown += kHex[b >> 4];
      shown += kHex[b & 15];
    } else {
      shown += c;
    }
  }
  if (cut) shown += "...";
  return shown;
}

}  // namespace kestravo
