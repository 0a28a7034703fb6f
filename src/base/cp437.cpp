#include "base/cp437.h"

#include <array>
#include <unordered_map>

#include "base/utf8.h"

namespace kestravo {
namespace {

// The glyph of every byte. 0x20-0x7E are ASCII; 0x01-0x1F and 0x7F are the
// pictures a PC text screen shows for those codes; 0x00 and 0xFF (a no-break
// space) draw as blanks.
// clang-format off
constexpr std::array<char32_t, 256> kGlyphs = {
    // 0x00-0x0F: blank ☺ ☻ ♥ ♦ ♣ ♠ • ◘ ○ ◙ ♂ ♀ ♪ ♫ ☼
    U' ', U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
    U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
    // 0x10-0x1F: ► ◄ ↕ ‼ ¶ § ▬ ↨ ↑ ↓ → ← ∟ ↔ ▲ ▼
    U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
    U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC',
    // 0x20-0x6F: ASCII
    U' ', U'!', U'"', U'#', U'$', U'%', U'&', U'\'',
    U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7',
    U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    U'@', U'A', U'B', U'C', U'D', U'E', U'F', U'G',
    U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W',
    U'X', U'Y', U'Z', U'[', U'\\', U']', U'^', U'_',
    U'`', U'a', U'b', U'c', U'd', U'e', U'f', U'g',
    U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    // 0x70-0x7F: ASCII, then the house ⌂ for 0x7F
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w',
    U'x', U'y', U'z', U'{', U'|', U'}', U'~', U'\u2302',
    // 0x80-0x8F: Ç ü é â ä à å ç ê ë è ï î ì Ä Å
    U'\u00C7', U'\u00FC', U'\u00E9', U'\u00E2', U'\u00E4', U'\u00E0', U'\u00E5', U'\u00E7',
    U'\u00EA', U'\u00EB', U'\u00E8', U'\u00EF', U'\u00EE', U'\u00EC', U'\u00C4', U'\u00C5',
    // 0x90-0x9F: É æ Æ ô ö ò û ù ÿ Ö Ü ¢ £ ¥ ₧ ƒ
    U'\u00C9', U'\u00E6', U'\u00C6', U'\u00F4', U'\u00F6', U'\u00F2', U'\u00FB', U'\u00F9',
    U'\u00FF', U'\u00D6', U'\u00DC', U'\u00A2', U'\u00A3', U'\u00A5', U'\u20A7', U'\u0192',
    // 0xA0-0xAF: á í ó ú ñ Ñ ª º ¿ ⌐ ¬ ½ ¼ ¡ « »
    U'\u00E1', U'\u00ED', U'\u00F3', U'\u00FA', U'\u00F1', U'\u00D1', U'\u00AA', U'\u00BA',
    U'\u00BF', U'\u2310', U'\u00AC', U'\u00BD', U'\u00BC', U'\u00A1', U'\u00AB', U'\u00BB',
    // 0xB0-0xBF: shades and box drawing ░ ▒ ▓ │ ┤ ╡ ╢ ╖ ╕ ╣ ║ ╗ ╝ ╜ ╛ ┐
    U'\u2591', U'\u2592', U'\u2593', U'\u2502', U'\u2524', U'\u2561', U'\u2562', U'\u2556',
    U'\u2555', U'\u2563', U'\u2551', U'\u2557', U'\u255D', U'\u255C', U'\u255B', U'\u2510',
    // 0xC0-0xCF: └ ┴ ┬ ├ ─ ┼ ╞ ╟ ╚ ╔ ╩ ╦ ╠ ═ ╬ ╧
    U'\u2514', U'\u2534', U'\u252C', U'\u251C', U'\u2500', U'\u253C', U'\u255E', U'\u255F',
    U'\u255A', U'\u2554', U'\u2569', U'\u2566', U'\u2560', U'\u2550', U'\u256C', U'\u2567',
    // 0xD0-0xDF: ╨ ╤ ╥ ╙ ╘ ╒ ╓ ╫ ╪ ┘ ┌ █ ▄ ▌ ▐ ▀
    U'\u2568', U'\u2564', U'\u2565', U'\u2559', U'\u2558', U'\u2552', U'\u2553', U'\u256B',
    U'\u256A', U'\u2518', U'\u250C', U'\u2588', U'\u2584', U'\u258C', U'\u2590', U'\u2580',
    // 0xE0-0xEF: α ß Γ π Σ σ µ τ Φ Θ Ω δ ∞ φ ε ∩
    U'\u03B1', U'\u00DF', U'\u0393', U'\u03C0', U'\u03A3', U'\u03C3', U'\u00B5', U'\u03C4',
    U'\u03A6', U'\u0398', U'\u03A9', U'\u03B4', U'\u221E', U'\u03C6', U'\u03B5', U'\u2229',
    // 0xF0-0xFF: ≡ ± ≥ ≤ ⌠ ⌡ ÷ ≈ ° ∙ · √ ⁿ ² ■ blank (no-break space)
    U'\u2261', U'\u00B1', U'\u2265', U'\u2264', U'\u2320', U'\u2321', U'\u00F7', U'\u2248',
    U'\u00B0', U'\u2219', U'\u00B7', U'\u221A', U'\u207F', U'\u00B2', U'\u25A0', U' ',
};
// clang-format on

// Characters that are commonly written for a CP437 glyph although they are
// other code points: the Greek letters and the mathematical signs that share
// one picture.
struct Alias {
  char32_t code_point;
  unsigned char byte;
};
constexpr Alias kAliases[] = {
    {U'\u00A0', 0xFF},  // no-break space: the character 0xFF stands for
    {U'\u03B2', 0xE1},  // Greek small beta, drawn as sharp s
    {U'\u03BC', 0xE6},  // Greek small mu, drawn as the micro sign
    {U'\u2126', 0xEA},  // ohm sign
    {U'\u2211', 0xE4},  // n-ary summation
    {U'\u2205', 0xED},  // empty set
    {U'\u03D5', 0xED},  // Greek phi symbol
    {U'\u2300', 0xED},  // diameter sign
    {U'\u2208', 0xEE},  // element of
    {U'\u212B', 0x8F},  // angstrom sign
};

const std::unordered_map<char32_t, unsigned char>& reverse_table() {
  static const auto* table = [] {
    auto* map = new std::unordered_map<char32_t, unsigned char>;
    for (int c = 0x01; c <= 0xFE; ++c) map->emplace(kGlyphs[c], static_cast<unsigned char>(c));
    for (const Alias& alias : kAliases) map->emplace(alias.code_point, alias.byte);
    return map;
  }();
  return *table;
}

}  // namespace

char32_t cp437_glyph(unsigned char c) {
  return kGlyphs[c];
}

std::string cp437_utf8(unsigned char c) {
  std::string out;
  append_utf8(out, kGlyphs[c]);
  return out;
}

std::optional<unsigned char> cp437_from_unicode(char32_t code_point) {
  // Code points below 0x80 are their own bytes, control codes included.
  if (code_point < 0x80) return static_cast<unsigned char>(code_point);
  const auto& table = reverse_table();
  auto it = table.find(code_point);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string cp437_text_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x7F) {
      // ASCII and the control codes stand for themselves in a file name.
      out += ch;
    } else if (c == 0xFF) {
      append_utf8(out, U'\u00A0');
    } else {
      append_utf8(out, kGlyphs[c]);
    }
  }
  return out;
}

}  // namespace kestravo
