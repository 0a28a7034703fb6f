/*
 * Applies one key at a time to a line held as a string and an edit position, and reports whether
 * editing goes on, the key was refused or input ended. feed handles two-character PC keys first,
 * passes printable characters to type and treats the rest as control codes. position_ stays
 * between 0 and line_.size(), which the indexing and the insert and erase calls rely on.
 */
#include "console/line_editor.h"

#include "console/keys.h"

namespace kestravo {

using keys::ctrl;
using keys::Scan;

LineEditor::Outcome LineEditor::type(char c) {
  if (position_ < line_.size() && !insert_) {
    line_[position_++] = c;  // overwriting never makes the line longer
    return Outcome::kEditing;
  }
  // Only a key that would lengthen the line gets here, so a full line of 255 can still be
  // overwritten.
  if (line_.size() >= kMaxLength) return Outcome::kRefused;
  line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(position_), c);
  ++position_;
  return Outcome::kEditing;
}

LineEditor::Outcome LineEditor::feed(std::string_view key) {
  if (keys::is_pc_key(key)) {
    switch (static_cast<Scan>(key[1])) {
      case Scan::kLeft:
        if (position_ > 0) --position_;
        break;
      case Scan::kRight:
        // The blank goes through type, so at full length Right is refused too.
        if (position_ == line_.size()) return type(' ');
        ++position_;
        break;
      case Scan::kHome:
        position_ = 0;
        break;
      case Scan::kEnd:
        position_ = line_.size();
        break;
      case Scan::kInsert:
        insert_ = !insert_;
        break;
      case Scan::kDelete:
        if (position_ < line_.size()) line_.erase(position_, 1);
        break;
      default:
        break;
    }
    return Outcome::kEditing;
  }
  if (key.size() != 1) return Outcome::kEditing;
  const char c = key[0];
  // Without the cast, codes 128-255 would be negative where char is signed and miss this branch.
  if (static_cast<unsigned char>(c) >= 32) return type(c);
  switch (c) {
    case keys::kEnter:
      return Outcome::kAccepted;
    case ctrl('C'):
      return Outcome::kBreak;
    case keys::kBackspace:
      if (position_ > 0) line_.erase(--position_, 1);
      break;
    case keys::kEscape:
    case ctrl('U'):
      line_.clear();
      position_ = 0;
      break;
    case ctrl('A'):
      position_ = 0;
      break;
    case ctrl('E'):
      position_ = line_.size();
      break;
    case ctrl('K'):
      line_.erase(position_);
      break;
    default:
      break;
  }
  return Outcome::kEditing;
}

}  // namespace kestravo
