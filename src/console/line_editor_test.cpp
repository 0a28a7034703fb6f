/*
 * Drives a LineEditor one key at a time and checks the line, the edit position, the insert mode
 * and the outcome of the last key. Both tests are tables: each row lists its keys as strings, a
 * fresh editor takes them through feed in order, and the results are compared after the last one.
 * The first table builds its rows by splitting plain text into one-character keys and joining them
 * with lists of named keys. The second starts from a full line to pin down the length limit.
 */
#include "console/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/keys.h"

namespace kestravo {
namespace {

using Outcome = LineEditor::Outcome;

using keys::pc_key;
using keys::Scan;
// Each of these is one whole key for a single feed call. They go into a key list as single
// elements; passed through chars they would be cut into separate one-byte keys.
const std::string kLeft = pc_key(Scan::kLeft);
const std::string kRight = pc_key(Scan::kRight);
const std::string kHome = pc_key(Scan::kHome);
const std::string kEnd = pc_key(Scan::kEnd);
const std::string kIns = pc_key(Scan::kInsert);
const std::string kDel = pc_key(Scan::kDelete);
const std::string kUp = pc_key(Scan::kUp);
const std::string kF1 = pc_key(Scan::kF1);

// Feeds each character of text as its own key.
std::vector<std::string> chars(const std::string& text) {
  std::vector<std::string> keys;
  for (char c : text) keys.emplace_back(1, c);
  return keys;
}

// Takes a by value, so the append works on a copy and the caller's left list stays as it was.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LineEditorTest, KeySequences) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string line;
    // Counted from 0, so at the end of the line it equals the line's length: 3 after "abc".
    std::size_t position;
    bool insert_mode;
    Outcome last;  // the outcome of the last key
  };
  // In the insert row, "abc" leaves the position at 3, two Left keys bring it to 1, and X goes in
  // before b: "aXbc", position 2. In the Ctrl+A row, X overwrites a at position 0, Ctrl+E goes to
  // 3 and Y is appended: "XbcY", position 4.
  const Case kCases[] = {
      {"typing appends", chars("abc"), "abc", 3, false, Outcome::kEditing},
      {"overwrite is the default", chars("abc") + std::vector<std::string>{kHome} + chars("X"),
       "Xbc", 1, false, Outcome::kEditing},
      {"insert mode inserts", chars("abc") + std::vector<std::string>{kLeft, kLeft, kIns, "X"},
       "aXbc", 2, true, Outcome::kEditing},
      {"Ins toggles back", chars("ab") + std::vector<std::string>{kIns, kIns, kHome, "Z"}, "Zb", 1,
       false, Outcome::kEditing},
      {"backspace deletes left", chars("abc") + std::vector<std::string>{kLeft, "\b"}, "ac", 1,
       false, Outcome::kEditing},
      {"backspace at the start", chars("ab") + std::vector<std::string>{kHome, "\b"}, "ab", 0,
       false, Outcome::kEditing},
      {"Del deletes at the position", chars("abc") + std::vector<std::string>{kHome, kDel}, "bc", 0,
       false, Outcome::kEditing},
      {"Del at the end", chars("abc") + std::vector<std::string>{kDel}, "abc", 3, false,
       Outcome::kEditing},
      {"Left stops at the start", chars("a") + std::vector<std::string>{kLeft, kLeft}, "a", 0,
       false, Outcome::kEditing},
      {"Right moves inside", chars("abc") + std::vector<std::string>{kHome, kRight}, "abc", 1,
       false, Outcome::kEditing},
      {"Right at the end types a blank", chars("ab") + std::vector<std::string>{kRight, kRight},
       "ab  ", 4, false, Outcome::kEditing},
      {"End", chars("abc") + std::vector<std::string>{kHome, kEnd}, "abc", 3, false,
       Outcome::kEditing},
      {"ESC erases the line", chars("abc") + std::vector<std::string>{kLeft, "\x1b"}, "", 0, false,
       Outcome::kEditing},
      {"ESC keeps insert mode", std::vector<std::string>{kIns} + chars("ab\x1b"), "", 0, true,
       Outcome::kEditing},
      {"keys without editing meaning", chars("ab") + std::vector<std::string>{kUp, kF1, "\t", ""},
       "ab", 2, false, Outcome::kEditing},
      {"high characters are printable", chars("\x81\xFF"), "\x81\xFF", 2, false, Outcome::kEditing},
      {"ENTER accepts", chars("ab\r"), "ab", 2, false, Outcome::kAccepted},
      {"Ctrl+C breaks", chars("ab\x03"), "ab", 2, false, Outcome::kBreak},
      // The control-key extras.
      {"Ctrl+A and Ctrl+E", chars("abc\x01") + chars("X\x05Y"), "XbcY", 4, false,
       Outcome::kEditing},
      {"Ctrl+K deletes to the end", chars("abcd") + std::vector<std::string>{kLeft, kLeft, "\x0b"},
       "ab", 2, false, Outcome::kEditing},
      {"Ctrl+U erases", chars("abc\x15"), "", 0, false, Outcome::kEditing},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new editor for each row: insert mode outlives even ESC, so a shared one would carry it
    // into the next row.
    LineEditor editor;
    Outcome last = Outcome::kEditing;
    for (const std::string& key : c.keys) last = editor.feed(key);
    EXPECT_EQ(editor.line(), c.line);
    EXPECT_EQ(editor.position(), c.position);
    EXPECT_EQ(editor.insert_mode(), c.insert_mode);
    EXPECT_EQ(last, c.last);
  }
}

TEST(LineEditorTest, TheLineHoldsAtMost255Characters) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // fed to a line of 255 'a' with the position at its end
    // Two characters, since the check cuts the line at offset 253 of 255.
    std::string tail;               // the line's last characters afterwards
    Outcome last;
  };
  // In the deletion row, backspace leaves 254 characters, c fills the line again and d is refused,
  // so the tail is "ac".
  const Case kCases[] = {
      {"the 256th character is refused", {"b"}, "aa", Outcome::kRefused},
      {"Right at the end is refused", {kRight}, "aa", Outcome::kRefused},
      {"insert mode is refused too", {kLeft, kIns, "b"}, "aa", Outcome::kRefused},
      {"overwriting still works", {kLeft, "b"}, "ab", Outcome::kEditing},
      {"room again after a deletion", {"\b", "c", "d"}, "ac", Outcome::kRefused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LineEditor editor;
    // The 255th key must still be taken, which shows that the limit is not one too low. ASSERT
    // ends the test on a failure, because the rows mean nothing on a shorter line.
    for (int i = 0; i < 255; ++i) ASSERT_EQ(editor.feed("a"), Outcome::kEditing);
    Outcome last = Outcome::kEditing;
    for (const std::string& key : c.keys) last = editor.feed(key);
    EXPECT_EQ(editor.line().size(), LineEditor::kMaxLength);
    EXPECT_EQ(editor.line().substr(253), c.tail);
    EXPECT_EQ(last, c.last);
  }
}

}  // namespace
}  // namespace kestravo
