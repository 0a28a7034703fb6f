// Code page 437, the screen's and the printer's character table: the glyph of
// every byte as a Unicode code point, and the way back from a code point to
// its byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestravo {

// The Unicode code point of the glyph that byte c shows on the screen (the
// picture glyphs for 0x01-0x1F, a house for 0x7F, a blank for 0x00 and 0xFF).
char32_t cp437_glyph(unsigned char c);
// The glyph of byte c encoded as UTF-8.
std::string cp437_utf8(unsigned char c);
// The CP437 byte for a code point, including aliases (Greek beta for 0xE1,
// Greek mu for 0xE6, the ohm sign for 0xEA and the like); code points below
// 0x80 are their own bytes; nullopt when CP437 has no such character.
std::optional<unsigned char> cp437_from_unicode(char32_t code_point);
// CP437 text to UTF-8: how a typed path is handed to the file system. Bytes
// 0x00-0x7E stand for themselves (control codes included), 0x7F is the house,
// 0xFF the no-break space, and 0x80-0xFE their glyphs.
std::string cp437_text_to_utf8(std::string_view text);

}  // namespace kestravo
