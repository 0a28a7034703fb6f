/*
 * Converts text between UTF-8 and the locale's codeset through a pair of iconv descriptors that
 * one object owns. Output goes character by character, so that one the set lacks can be replaced
 * or kept alone; input goes in bulk, and an incomplete tail waits in pending_ for the next call.
 * One object therefore serves one input stream, read in order. A null converter tells callers to
 * use the UTF-8 bytes unchanged.
 */
#include "console/terminal_charset.h"

#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/cp437.h"
#include "base/utf8.h"

namespace kestravo {
namespace {

// iconv_open reports failure with this value, not with a null pointer.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

bool is_utf8(const std::string& codeset) {
  return codeset == "UTF-8" || codeset == "utf-8" || codeset == "UTF8" || codeset == "utf8";
}

}  // namespace

std::unique_ptr<TerminalCharset> TerminalCharset::for_codeset(const std::string& codeset) {
  if (codeset.empty() || is_utf8(codeset)) return nullptr;
  const iconv_t to = iconv_open(codeset.c_str(), "UTF-8");
  if (to == kNoConverter) return nullptr;
  const iconv_t from = iconv_open("UTF-8", codeset.c_str());
  if (from == kNoConverter) {
    // No object owns the first descriptor yet, so it must be closed here or it leaks.
    iconv_close(to);
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<TerminalCharset>(new TerminalCharset(to, from));
}

TerminalCharset::~TerminalCharset() {
  iconv_close(to_);
  iconv_close(from_);
}

std::string TerminalCharset::to_terminal(std::string_view utf8) const {
  return convert_to(utf8, false);
}

std::string TerminalCharset::to_typed_bytes(std::string_view utf8) const {
  return convert_to(utf8, true);
}

std::string TerminalCharset::convert_to(std::string_view utf8, bool keep_lacking) const {
  std::string out;
  char buffer[16];
  for (std::size_t at = 0; at < utf8.size();) {
    // The cut at the end of the text keeps a truncated last character from carrying the position
    // past it.
    const std::size_t length =
        std::min(utf8_length(static_cast<unsigned char>(utf8[at])), utf8.size() - at);
    std::string character(utf8.substr(at, length));
    at += length;
    char* in = character.data();
    std::size_t in_left = character.size();
    char* put = buffer;
    std::size_t room = sizeof buffer;
    iconv(to_, nullptr, nullptr, nullptr, nullptr);  // the initial shift state
    if (iconv(to_, &in, &in_left, &put, &room) == static_cast<std::size_t>(-1)) {
      // For a two-byte character that the set lacks, to_typed_bytes keeps both bytes and
      // to_terminal gives a single '?'.
      if (keep_lacking) {
        out += character;
      } else {
        out += kFallback;
      }
      continue;
    }
    // A stateful set's way back to its initial state ends each character.
    iconv(to_, nullptr, nullptr, &put, &room);
    out.append(buffer, static_cast<std::size_t>(put - buffer));
  }
  return out;
}

std::string TerminalCharset::from_terminal(std::string_view bytes) {
  std::string input = std::move(pending_);
  // A moved-from string has no specified content, so it is emptied explicitly.
  pending_.clear();
  input.append(bytes);
  std::string out;
  char buffer[256];
  char* in = input.data();
  std::size_t in_left = input.size();
  while (in_left > 0) {
    char* put = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t result = iconv(from_, &in, &in_left, &put, &room);
    // Appended before the result is checked, because iconv may have converted characters before it
    // stopped at an error.
    out.append(buffer, static_cast<std::size_t>(put - buffer));
    if (result != static_cast<std::size_t>(-1)) break;
    // The buffer is full; in and in_left have already advanced, so the next round goes on from
    // there.
    if (errno == E2BIG) continue;
    if (errno == EINVAL) {
      pending_.assign(in, in_left);  // the start of a character: the rest comes later
      break;
    }
    // EILSEQ: no character of the set; on as it stands.
    out += *in;
    ++in;
    --in_left;
  }
  return out;
}

std::string typed_path_bytes(std::string_view cp437_path) {
  std::string utf8 = cp437_text_to_utf8(cp437_path);
  // This reads the locale in force now, so LC_CTYPE must be set beforehand, as TtyTerminal::open
  // does.
  const char* codeset = ::nl_langinfo(CODESET);
  const std::unique_ptr<TerminalCharset> charset =
      TerminalCharset::for_codeset(codeset != nullptr ? codeset : "");
  return charset ? charset->to_typed_bytes(utf8) : utf8;
}

}  // namespace kestravo
