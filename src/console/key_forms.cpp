#include "console/key_forms.h"

namespace kestravo {
namespace {

using keys::Scan;

struct Form {
  const char* sequence;  // the bytes after ESC
  Scan scan;
};

// The forms terminals send for the keys without a character code, by family.
// Several families share a form; the table holds it once.
constexpr Form kForms[] = {
    // xterm and its descendants, normal cursor mode: CSI A-D, CSI H / F.
    {"[A", Scan::kUp},
    {"[B", Scan::kDown},
    {"[C", Scan::kRight},
    {"[D", Scan::kLeft},
    {"[H", Scan::kHome},
    {"[F", Scan::kEnd},
    {"[Z", Scan::kShiftTab},  // back tab
    // xterm application (keypad transmit) mode: SS3 A-D, SS3 H / F, SS3 P-S for F1-F4.
    {"OA", Scan::kUp},
    {"OB", Scan::kDown},
    {"OC", Scan::kRight},
    {"OD", Scan::kLeft},
    {"OH", Scan::kHome},
    {"OF", Scan::kEnd},
    {"OP", Scan::kF1},
    {"OQ", Scan::kF2},
    {"OR", Scan::kF3},
    {"OS", Scan::kF4},
    // VT220 editing keypad and function keys, also xterm and the Linux console:
    // CSI n ~.
    {"[1~", Scan::kHome},
    {"[2~", Scan::kInsert},
    {"[3~", Scan::kDelete},
    {"[4~", Scan::kEnd},
    {"[5~", Scan::kPageUp},
    {"[6~", Scan::kPageDown},
    {"[15~", Scan::kF5},
    {"[17~", Scan::kF6},
    {"[18~", Scan::kF7},
    {"[19~", Scan::kF8},
    {"[20~", Scan::kF9},
    {"[21~", Scan::kF10},
    {"[23~", Scan::kF11},
    {"[24~", Scan::kF12},
    // rxvt: Home / End as CSI 7 ~ / 8 ~, F1-F4 as CSI 11 ~ to 14 ~ (also older
    // xterm), shifted arrows CSI a-d and control arrows SS3 a-d (taken as plain).
    {"[7~", Scan::kHome},
    {"[8~", Scan::kEnd},
    {"[11~", Scan::kF1},
    {"[12~", Scan::kF2},
    {"[13~", Scan::kF3},
    {"[14~", Scan::kF4},
    {"[a", Scan::kUp},
    {"[b", Scan::kDown},
    {"[c", Scan::kRight},
    {"[d", Scan::kLeft},
    {"Oa", Scan::kUp},
    {"Ob", Scan::kDown},
    {"Oc", Scan::kRight},
    {"Od", Scan::kLeft},
    // The Linux console: F1-F5 as ESC [ [ A to E.
    {"[[A", Scan::kF1},
    {"[[B", Scan::kF2},
    {"[[C", Scan::kF3},
    {"[[D", Scan::kF4},
    {"[[E", Scan::kF5},
};

struct KeypadForm {
  const char* sequence;  // the bytes after ESC
  char character;
};

// The numeric keypad in application mode (VT100, xterm with NumLock off, rxvt):
// SS3 followed by a letter, for the keys that give a character.
constexpr KeypadForm kKeypadForms[] = {
    {"OM", '\r'}, {"Oj", '*'}, {"Ok", '+'}, {"Ol", ','}, {"Om", '-'}, {"On", '.'},
    {"Oo", '/'},  {"Op", '0'}, {"Oq", '1'}, {"Or", '2'}, {"Os", '3'}, {"Ot", '4'},
    {"Ou", '5'},  {"Ov", '6'}, {"Ow", '7'}, {"Ox", '8'}, {"Oy", '9'},
};

// The terminfo capabilities of the keys the program knows.
constexpr KeyCapability kKeyCapabilities[] = {
    {"kcuu1", Scan::kUp},     {"kcud1", Scan::kDown},   {"kcub1", Scan::kLeft},
    {"kcuf1", Scan::kRight},  {"khome", Scan::kHome},   {"kend", Scan::kEnd},
    {"kich1", Scan::kInsert}, {"kdch1", Scan::kDelete}, {"kpp", Scan::kPageUp},
    {"knp", Scan::kPageDown}, {"kf1", Scan::kF1},       {"kf2", Scan::kF2},
    {"kf3", Scan::kF3},       {"kf4", Scan::kF4},       {"kf5", Scan::kF5},
    {"kf6", Scan::kF6},       {"kf7", Scan::kF7},       {"kf8", Scan::kF8},
    {"kf9", Scan::kF9},       {"kf10", Scan::kF10},     {"kf11", Scan::kF11},
    {"kf12", Scan::kF12},
};

}  // namespace

std::map<std::string, std::string> built_in_key_forms() {
  const std::string esc(1, keys::kEscape);
  std::map<std::string, std::string> forms;
  for (const Form& form : kForms) forms[esc + form.sequence] = keys::pc_key(form.scan);
  for (const KeypadForm& form : kKeypadForms) {
    forms[esc + form.sequence] = std::string(1, form.character);
  }
  return forms;
}

std::span<const KeyCapability> terminfo_key_capabilities() {
  return kKeyCapabilities;
}

}  // namespace kestravo
