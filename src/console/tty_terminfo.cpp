#include "console/tty_terminfo.h"

#include <term.h>

namespace kestravo {
namespace {

// The text without its padding specifications ($<5>, $<2*/>).
std::string without_padding(std::string text) {
  for (std::size_t at = text.find("$<"); at != std::string::npos; at = text.find("$<", at)) {
    const std::size_t end = text.find('>', at);
    if (end == std::string::npos) break;
    text.erase(at, end + 1 - at);
  }
  return text;
}

}  // namespace

TtyTerminfo::TtyTerminfo(int fd, const std::string& term) {
  // No type is no description (setupterm would look in the environment).
  if (term.empty()) return;
  int error = 0;
  // With an error pointer setupterm reports failure instead of ending the program.
  loaded_ = setupterm(term.c_str(), fd, &error) == 0;  // OK
}

std::string TtyTerminfo::string(const char* name) const {
  if (!loaded_) return {};
  const char* value = tigetstr(name);
  // nullptr: absent; (char*)-1: not a string capability.
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
  return without_padding(value);
}

bool TtyTerminfo::flag(const char* name) const {
  // 1: present; 0: absent; -1: not a boolean capability.
  return loaded_ && tigetflag(name) == 1;
}

int TtyTerminfo::number(const char* name) const {
  // -1: absent; -2: not a numeric capability.
  if (!loaded_) return -1;
  const int value = tigetnum(name);
  return value < 0 ? -1 : value;
}

std::string TtyTerminfo::with_parameter(const char* name, int parameter) const {
  std::string format = string(name);
  if (format.empty()) return {};
  const char* value = tiparm(format.c_str(), parameter);
  return value == nullptr ? std::string() : std::string(value);
}

std::string TtyTerminfo::with_parameters(const char* name, int first, int second) const {
  std::string format = string(name);
  if (format.empty()) return {};
  const char* value = tiparm(format.c_str(), first, second);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace kestravo
