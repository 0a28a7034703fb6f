#include "console/line_editor.h"

namespace kestravo {

namespace {

// One-character keys.
constexpr char kCtrlA = 1;
constexpr char kCtrlC = 3;
constexpr char kCtrlE = 5;
constexpr char kBackspace = 8;
constexpr char kCtrlK = 11;
constexpr char kEnter = 13;
constexpr char kCtrlU = 21;
constexpr char kEsc = 27;

// Scan codes of the two-character keys.
constexpr char kHome = 71;
constexpr char kLeft = 75;
constexpr char kRight = 77;
constexpr char kEnd = 79;
constexpr char kIns = 82;
constexpr char kDel = 83;

}  // namespace

LineEditor::Outcome LineEditor::type(char c) {
  if (position_ < line_.size() && !insert_) {
    line_[position_++] = c;  // overwriting never makes the line longer
    return Outcome::kEditing;
  }
  if (line_.size() >= kMaxLength) return Outcome::kRefused;
  line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(position_), c);
  ++position_;
  return Outcome::kEditing;
}

LineEditor::Outcome LineEditor::feed(std::string_view key) {
  if (key.size() == 2 && key[0] == '\0') {
    switch (key[1]) {
      case kLeft:
        if (position_ > 0) --position_;
        break;
      case kRight:
        if (position_ == line_.size()) return type(' ');
        ++position_;
        break;
      case kHome:
        position_ = 0;
        break;
      case kEnd:
        position_ = line_.size();
        break;
      case kIns:
        insert_ = !insert_;
        break;
      case kDel:
        if (position_ < line_.size()) line_.erase(position_, 1);
        break;
      default:
        break;
    }
    return Outcome::kEditing;
  }
  if (key.size() != 1) return Outcome::kEditing;
  const char c = key[0];
  if (static_cast<unsigned char>(c) >= 32) return type(c);
  switch (c) {
    case kEnter:
      return Outcome::kAccepted;
    case kCtrlC:
      return Outcome::kBreak;
    case kBackspace:
      if (position_ > 0) line_.erase(--position_, 1);
      break;
    case kEsc:
    case kCtrlU:
      line_.clear();
      position_ = 0;
      break;
    case kCtrlA:
      position_ = 0;
      break;
    case kCtrlE:
      position_ = line_.size();
      break;
    case kCtrlK:
      line_.erase(position_);
      break;
    default:
      break;
  }
  return Outcome::kEditing;
}

}  // namespace kestravo
