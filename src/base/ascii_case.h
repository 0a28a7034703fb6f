// Upper-casing by the ASCII letters alone, whatever the locale: a to z become
// A to Z, and every other byte stays as it is, so that text in a code page
// (CP437, UTF-8) keeps its other characters.
#pragma once

#include <string>
#include <string_view>

namespace kestravo {

inline std::string ascii_upper_case(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

}  // namespace kestravo
