/*
 * Expands one terminal description into a set of strings, then answers longest-match queries from
 * that set alone. The constructor does all the terminfo work, because tigetstr and tiparm rely on
 * the current terminal that setupterm makes and del_curterm frees. The set holds copies, so
 * matching needs no terminal afterwards.
 */
#include "terminfo_capabilities.h"

#include <term.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kestravo::e2e {
namespace {

// "a$<5>b" becomes "ab"; an unclosed "$<" stays as it is.
std::string without_padding(std::string text) {
  for (std::size_t at = text.find("$<"); at != std::string::npos; at = text.find("$<", at)) {
    const std::size_t end = text.find('>', at);
    if (end == std::string::npos) break;
    text.erase(at, end + 1 - at);
  }
  return text;
}

// tigetstr gives null for an absent capability and -1 for a name that is not a string capability.
bool present(const char* value) {
  return value != nullptr && value != reinterpret_cast<const char*>(-1);
}

}  // namespace

TerminfoCapabilities::TerminfoCapabilities(const std::string& term) {
  int error = 0;
  if (setupterm(term.c_str(), STDOUT_FILENO, &error) != 0) return;  // OK
  loaded_ = true;
  for (int i = 0; strnames[i] != nullptr; ++i) add(strnames[i]);
  // The extended capabilities the program uses.
  for (const char* name : {"Ss", "Se"}) add(name);
  const char* cub1 = tigetstr("cub1");
  backspace_left_ = present(cub1) && std::string_view(cub1) == "\b";
  del_curterm(cur_term);
}

std::size_t TerminfoCapabilities::match(const std::string& bytes, std::size_t at) const {
  // Longest first, so a string that begins with a shorter one is matched whole. `at` must not
  // exceed bytes.size(), or the subtraction wraps.
  for (std::size_t n = std::min(longest_, bytes.size() - at); n > 0; --n) {
    if (strings_.contains(bytes.substr(at, n))) return n;
  }
  return 0;
}

void TerminfoCapabilities::add(const char* name) {
  const char* value = tigetstr(name);
  if (!present(value)) return;
  const std::string format = without_padding(value);
  const std::string_view n = name;
  auto keep = [&](const char* filled) {
    if (filled == nullptr) return;
    std::string text = without_padding(filled);
    longest_ = std::max(longest_, text.size());
    strings_.insert(std::move(text));
  };
  if (format.find('%') == std::string::npos) {
    keep(format.c_str());
  } else if (n == "cup" || n == "csr") {
    for (int a = 0; a < 30; ++a) {
      for (int b = 0; b < 100; ++b) keep(tiparm(format.c_str(), a, b));
    }
  } else if (n == "hpa" || n == "vpa" || n == "cuf" || n == "cub" || n == "cuu" || n == "cud" ||
             n == "setaf" || n == "setab" || n == "Ss") {
    // A capability with parameters that neither list names adds nothing.
    for (int a = 0; a < 256; ++a) keep(tiparm(format.c_str(), a));
  }
}

}  // namespace kestravo::e2e
