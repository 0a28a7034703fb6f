// Fuzz target for prompted input: keys into the line editor, then the
// accepted line read as a text value and as an integer value.
//
// Input layout: a stream of keys. A byte 0 and the byte after it are a key
// without a character code (code 0 and that scan code); any other byte is a
// one-character key. The line is read when ENTER or Ctrl+C comes, or when the
// input ends.
//
// Checked after every key: the line holds at most 255 characters and the
// edit position lies within it; a refused key (the bell) changes nothing and
// only comes when the line is full; a key without an editing meaning changes
// nothing. Checked on the line: blanks in front never change either reading,
// nor blanks behind the integer reading;
// a text value without quote characters reads back the same when quoted; an
// integer value reads back the same from its decimal form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "console/keys.h"
#include "console/line_editor.h"
#include "console/value_reading.h"

namespace {

using kestravo::IntegerReading;
using kestravo::LineEditor;
using kestravo::keys::Scan;

void check(bool condition) {
  if (!condition) std::abort();
}

// The scan codes that the editor acts on: Home, Left, Right, End, Ins, Del.
bool is_editing_scan(unsigned char scan) {
  for (Scan editing :
       {Scan::kHome, Scan::kLeft, Scan::kRight, Scan::kEnd, Scan::kInsert, Scan::kDelete}) {
    if (scan == static_cast<unsigned char>(editing)) return true;
  }
  return false;
}

void check_readings(const std::string& line) {
  const std::optional<std::string> text = kestravo::read_text_value(line);
  check(kestravo::read_text_value(" " + line) == text);
  if (text) {
    check(text->size() <= line.size());
    if (text->find('"') == std::string::npos) {
      check(kestravo::read_text_value("\"" + *text + "\"") == text);
    }
  }

  const IntegerReading number = kestravo::read_integer_value(line);
  check(kestravo::read_integer_value("  " + line) == number);
  check(kestravo::read_integer_value(line + "  ") == number);
  if (number.status == IntegerReading::Status::kOk) {
    const IntegerReading again = kestravo::read_integer_value(std::to_string(number.value));
    check(again == number);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LineEditor editor;
  std::size_t i = 0;
  while (i < size) {
    std::string key(1, static_cast<char>(data[i++]));
    if (key[0] == '\0') {
      if (i >= size) break;
      key = kestravo::keys::pc_key(data[i++]);
    }
    const std::string line_before = editor.line();
    const std::size_t position_before = editor.position();
    const bool insert_before = editor.insert_mode();

    const LineEditor::Outcome outcome = editor.feed(key);

    check(editor.line().size() <= LineEditor::kMaxLength);
    check(editor.position() <= editor.line().size());
    const bool unchanged = editor.line() == line_before && editor.position() == position_before &&
                           editor.insert_mode() == insert_before;
    if (outcome == LineEditor::Outcome::kRefused) {
      check(unchanged);
      check(line_before.size() == LineEditor::kMaxLength);
    }
    if (kestravo::keys::is_pc_key(key) && !is_editing_scan(static_cast<unsigned char>(key[1]))) {
      check(unchanged && outcome == LineEditor::Outcome::kEditing);
    }
    if (outcome == LineEditor::Outcome::kAccepted || outcome == LineEditor::Outcome::kBreak) break;
  }
  check_readings(editor.line());
  return 0;
}
