// The one UTF-8 codec: one character read from the start of some bytes, and
// one code point written. The key decoder, the code page's tables and the
// test drivers all use it.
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

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace kestravo
