// The terminal's own character set, from the locale (LC_CTYPE's codeset):
// the screen's glyphs are sent in it and typed bytes are read in it. The
// program works in UTF-8 inside (the key decoder reads UTF-8, the frame
// builder's glyphs are UTF-8), so a terminal whose codeset is UTF-8 needs
// nothing; any other is converted with iconv(3) at the terminal's edge.
//
// Errors: for_codeset reports a codeset iconv does not know as nullptr, as
// for UTF-8 (the bytes then go as UTF-8, as they always did). Nothing throws.
#pragma once

#include <iconv.h>

#include <memory>
#include <string>
#include <string_view>

namespace kestravo {

class TerminalCharset {
 public:
  // What the terminal shows for a character its set lacks.
  static constexpr char kFallback = '?';

  // The converter for a codeset (nl_langinfo(CODESET)); nullptr when it is
  // UTF-8 or unknown to iconv.
  static std::unique_ptr<TerminalCharset> for_codeset(const std::string& codeset);
  ~TerminalCharset();
  TerminalCharset(const TerminalCharset&) = delete;
  TerminalCharset& operator=(const TerminalCharset&) = delete;

  // UTF-8 text in the terminal's set, each character it lacks as kFallback.
  std::string to_terminal(std::string_view utf8) const;
  // The same, each character it lacks left in UTF-8: the bytes from_terminal
  // made that character of (a byte that is no character of the set passes
  // there as it stands).
  std::string to_typed_bytes(std::string_view utf8) const;
  // Typed bytes to UTF-8. The start of a character split across reads is
  // kept for the next call; a byte that is no character of the set is passed
  // on as it stands (the key decoder refuses it with a bell).
  std::string from_terminal(std::string_view bytes);

 private:
  TerminalCharset(iconv_t to, iconv_t from) : to_(to), from_(from) {}
  std::string convert_to(std::string_view utf8, bool keep_lacking) const;
  iconv_t to_;
  iconv_t from_;
  std::string pending_;  // an incomplete character from the last read
};

// A path the user typed (the console's text, CP437) in the bytes typed: in
// the locale's character set (LC_CTYPE, as the terminal's is), so that a
// file system name in that set is the one opened.
std::string typed_path_bytes(std::string_view cp437_path);

}  // namespace kestravo
