// The program's key vocabulary: a key is the text wait_key returns. One
// character for a key with a character code (the control keys below,
// printable CP437 characters), or two, code 0 and the PC scan code, for a key
// without one (arrows, function keys, Home, End, Ins, Del, Alt chords).
// Every module that names a key takes it from here.
#pragma once

#include <string>
#include <string_view>

namespace kestravo::keys {

// The control keys, as one-character keys.
inline constexpr char kEnter = 13;
inline constexpr char kEscape = 27;
inline constexpr char kBackspace = 8;
inline constexpr char kTab = 9;
// Ctrl plus a letter (either case): codes 1 to 26.
constexpr char ctrl(char letter) {
  return static_cast<char>(letter & 0x1F);
}

inline constexpr std::string_view kEnterKey = "\r";
inline constexpr std::string_view kEscapeKey = "\x1b";

// PC scan codes of the keys that give no character code.
enum class Scan : unsigned char {
  kShiftTab = 15,
  kF1 = 59,
  kF2 = 60,
  kF3 = 61,
  kF4 = 62,
  kF5 = 63,
  kF6 = 64,
  kF7 = 65,
  kF8 = 66,
  kF9 = 67,
  kF10 = 68,
  kHome = 71,
  kUp = 72,
  kPageUp = 73,
  kLeft = 75,
  kRight = 77,
  kEnd = 79,
  kDown = 80,
  kPageDown = 81,
  kInsert = 82,
  kDelete = 83,
  kF11 = 133,
  kF12 = 134,
};

// The one way to build a "0 + scan code" key.
inline std::string pc_key(unsigned char scan) {
  return std::string{'\0', static_cast<char>(scan)};
}
inline std::string pc_key(Scan scan) {
  return pc_key(static_cast<unsigned char>(scan));
}

// Whether key is a "0 + scan code" key, and which.
inline bool is_pc_key(std::string_view key) {
  return key.size() == 2 && key[0] == '\0';
}
inline bool is_pc_key(std::string_view key, Scan scan) {
  return is_pc_key(key) && static_cast<unsigned char>(key[1]) == static_cast<unsigned char>(scan);
}

}  // namespace kestravo::keys
