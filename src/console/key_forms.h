// The key forms: the escape sequences terminals send for the keys without a
// character code, as data. The built-in forms, by terminal family, serve
// every terminal; the terminal's own key strings from terminfo are added to
// them where it has any (the capabilities below).
#pragma once

#include <map>
#include <span>
#include <string>

#include "console/keys.h"

namespace kestravo {

// Every built-in form, ESC included, and the key it stands for in the key
// decoder's form (keys::pc_key for the PC keys, the character for the
// keypad's).
std::map<std::string, std::string> built_in_key_forms();

// A terminfo key capability and the PC key it names.
struct KeyCapability {
  const char* name;  // "kcuu1"
  keys::Scan scan;
};
std::span<const KeyCapability> terminfo_key_capabilities();

}  // namespace kestravo
