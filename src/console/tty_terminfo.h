// The terminal's description from terminfo, kept apart from the backend
// because the terminfo header defines a macro for every capability name.
#pragma once

#include <string>

namespace kestravo {

class TtyTerminfo {
 public:
  // Loads the description of the terminal type `term` (TERM's value) for
  // the terminal on fd. An empty or unknown type leaves it empty (loaded()
  // false): every capability is then absent and the backend uses its
  // built-in defaults.
  TtyTerminfo(int fd, const std::string& term);

  bool loaded() const { return loaded_; }
  // A string capability by its terminfo name ("civis", "kcuu1"), or empty when
  // the terminal lacks it. Padding ("$<5>") is left out: it is for real
  // terminals at low speeds, which the program does not drive.
  std::string string(const char* name) const;
  // A boolean capability by its terminfo name ("bce"); false when absent.
  bool flag(const char* name) const;
  // A numeric capability by its terminfo name ("colors"); -1 when absent.
  int number(const char* name) const;
  // A string capability with one numeric parameter filled in ("Ss" with 4),
  // or two ("cup" with row and column, counted from 0); padding left out.
  std::string with_parameter(const char* name, int parameter) const;
  std::string with_parameters(const char* name, int first, int second) const;

 private:
  bool loaded_ = false;
};

}  // namespace kestravo
