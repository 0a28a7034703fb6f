// The line editor of prompted input: a state object fed one key (a poll_key
// text) at a time. It knows nothing of the screen; the console redraws the
// rows the line occupies from line(), position() and insert_mode().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestravo {

class LineEditor {
 public:
  static constexpr std::size_t kMaxLength = 255;

  enum class Outcome {
    kEditing,   // the key was taken (or had no editing meaning)
    kRefused,   // the key would make the line too long: sound the bell
    kAccepted,  // ENTER
    kBreak,     // Ctrl+C
  };

  Outcome feed(std::string_view key);

  const std::string& line() const { return line_; }
  std::size_t position() const { return position_; }
  bool insert_mode() const { return insert_; }

 private:
  std::string line_;
  std::size_t position_ = 0;
  bool insert_ = false;
};

}  // namespace kestravo
