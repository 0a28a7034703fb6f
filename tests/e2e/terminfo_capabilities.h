// The strings a terminal type's description (terminfo) can give, for the
// test that the program sends no other: every string capability, its
// parameters filled in over the ranges an 80x25 screen needs (cursor
// addresses, scroll regions, counted moves, colours, cursor shapes), padding
// left out. Kept apart from the tests because the terminfo header defines a
// macro for every capability name.
#pragma once

#include <cstddef>
#include <set>
#include <string>

namespace kestravo::e2e {

class TerminfoCapabilities {
 public:
  explicit TerminfoCapabilities(const std::string& term);
  bool loaded() const { return loaded_; }
  // Whether BS is the terminal's move left (cub1).
  bool backspace_left() const { return backspace_left_; }
  // The length of the longest of the strings that `bytes` holds at `at`, 0
  // when none.
  std::size_t match(const std::string& bytes, std::size_t at) const;

 private:
  void add(const char* name);

  bool loaded_ = false;
  bool backspace_left_ = false;
  std::set<std::string> strings_;
  std::size_t longest_ = 0;
};

}  // namespace kestravo::e2e
