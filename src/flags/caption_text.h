// A caption file's lines as the printer gets them. The printer prints bytes
// through its own character table, PC437 (the table of the screen model,
// base/cp437.h). Caption files written today are UTF-8; older ones were
// written in PC437 itself, whose text is now and then valid UTF-8 by chance
// ("\xC9\xBB", a box's corner in PC437, is U+027B in UTF-8). So the choice is
// made for the whole file, over the caption lines the program reads (the
// fields; what follows the eighth is never read): the lines are converted
// from UTF-8 only when all of them are valid UTF-8, one holds a character
// beyond ASCII, and every such character is in PC437 or has a standard
// transliteration into it (glibc's IBM437//TRANSLIT, as in the C.UTF-8
// locale: "\u20AC" becomes "EUR") that is taken for Latin letters,
// punctuation and symbols only; an accent written as a combining character
// is dropped. A character of another script without a
// PC437 glyph (Greek, IPA, Myanmar: what PC437 bytes read as UTF-8 give)
// means the file was not written in UTF-8, and every line goes as it stands.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestravo {

// Whether the caption lines of one file are converted from UTF-8 (above).
bool captions_are_utf8(std::span<const std::string> lines);

// One line of a file whose lines are converted: each character as its PC437
// byte, or its transliteration ("?" where it has neither, which
// captions_are_utf8 does not let through).
std::string caption_for_printer(std::string_view line);

}  // namespace kestravo
