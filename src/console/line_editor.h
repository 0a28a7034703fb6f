// The line editor of prompted input: a state object fed one key (a wait_key
// text) at a time. It knows nothing of the screen; the console redraws the
// rows the line occupies from line(), position() and insert_mode().
//
// Keys: printable characters (codes 32-255) overwrite the character at the
// edit position, or are inserted before it in insert mode, or extend the line
// at its end; Backspace (8) deletes left of the position, Del at it; Left and
// Right move (Right at the end types a blank); Home and End; Ins toggles
// insert mode (off at the start); ESC erases the line; ENTER accepts; Ctrl+C
// breaks. Besides those: Ctrl+A and Ctrl+E are Home and End, Ctrl+K deletes
// from the position to the end, Ctrl+U erases the line as ESC does. Every
// other key changes nothing.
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
  Outcome type(char c);

  std::string line_;
  std::size_t position_ = 0;
  bool insert_ = false;
};

}  // namespace kestravo
