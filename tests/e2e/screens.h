// The program's screens as the user sees them, and the steps that bring a
// run to them, shared by the end-to-end tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "program_run.h"
#include "pty_driver.h"

namespace kestravo::e2e {

#ifndef KESTRAVO_BINARY
#error "KESTRAVO_BINARY must name the built program"
#endif
inline constexpr const char* kBinary = KESTRAVO_BINARY;

inline const std::string kTitleRow = "KESTRAVO.EXE  REV 1.0";  // from column 29
inline const std::string kAnyKeyRow = "Any key to continue...";

// The description screen, rows 1 to 16 (the empty rows included).
inline const std::vector<std::string> kDescriptionRows = {
    "This program is designed to print a replica of the",
    "American Flag in one of two ways:",
    "",
    "1.  A large 7\" by 3\"  version which  in conjunction  with the ZUMO",
    "program may have your message printed under it.",
    "2.  A small 1.5\" by .75\" version suitable for use on a letterhead.",
    "",
    "The program was written and tested using the  graphics commands for the",
    "EPSON LX-800 printer and should work with any printer   emulating those",
    "graphics commands.",
    "",
    "Additional instructions are provided at the opening screen for each flag.",
    "",
    "",
    "",
    "",
};
inline const std::string kMenuPrompt =
    "Press L for the Large flag, S for the Small flag or ENTER to exit.";

inline const std::string kSmallFlagPrompt = "Enter a number between 1 and 390 or ENTER to exit:";
inline const std::vector<std::string> kSmallFlagRows = {
    "The small flag may be printed anywhere across the width of an  8.5 inch",
    "sheet of paper. The normal location is the left hand side of the paper.",
    "The flag is moved to the  left in increments of  1/60  of an inch, i.e.",
    "to move  it one inch to the right enter  60  below.  After allowing for",
    "the width of the flag it can move a maximum of 6.5 in. or 390  60ths of",
    "an inch.",
    "",
    "",
};
inline const std::vector<std::string> kLargeFlagRows = {
    "This program will print a large 7 x 3 inch flag.  It is also possible",
    "to print the text saved in the companion ZUMO program below the flag.",
    "",
    "",
    " If you wish to print the text from  a file created with the  ZUMO",
    " program  then enter the file path and name here.  Press ENTER for",
    " no text. You can create your own file to be read by using EXACTLY",
    " the following format:",
    "",
    "    ,\"This is line one\",\"This is line two\",,,,,\"This is line 7\"",
    "",
    "There can be a total of 7 lines of text THERE MUST BE A COMMA FOR",
    "EACH LINE EVEN IF THERE IS NOTHING IN IT AND  THE TEXT MUST BE IN",
    "QUOTES.",
    "Each line should be no more than 80 characters and don't forget to",
    "add spaces to center the text if desired.",
    "",
    "",
    "",
};
inline const std::string kLargeFlagPrompt = "Enter Path and Filename or Enter for Flag only.";

// A whole screen of the tests' terminal (25 rows, or 24: default_rows()) in
// PtyDriver::screen_text() form: the given rows (trailing blanks dropped),
// every other row blank. The program's screens never write row 25, so on 24
// rows the same table holds.
inline std::string screen_of(const std::map<int, std::string>& rows,
                             int total_rows = default_rows()) {
  std::string out;
  for (int r = 1; r <= total_rows; ++r) {
    auto it = rows.find(r);
    if (it != rows.end()) {
      std::string text = it->second;
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out += text;
    }
    if (r < total_rows) out += '\n';
  }
  return out;
}

// The screen a program that ended leaves in the terminal, given the screen it
// showed last and the lowest row it used: the same, moved up by one row where
// that was the terminal's last row (the cursor is left on the row below the
// program's rows, and the terminal scrolls to make it).
inline std::string screen_left_behind(const std::string& screen, int last_used_row) {
  if (last_used_row < default_rows()) return screen;
  return screen.substr(screen.find('\n') + 1) + '\n';
}

// The description screen with the prompt on row 17, plus further rows.
inline std::string menu_screen(std::map<int, std::string> more = {}) {
  for (int r = 1; r <= 16; ++r) more.emplace(r, kDescriptionRows[r - 1]);
  more.emplace(17, kMenuPrompt);
  return screen_of(more);
}

inline std::string small_flag_screen(std::map<int, std::string> more = {}) {
  for (int r = 1; r <= 8; ++r) more.emplace(r, kSmallFlagRows[r - 1]);
  more.emplace(9, kSmallFlagPrompt);
  return screen_of(more);
}

inline std::string large_flag_screen(std::map<int, std::string> more = {}) {
  for (int r = 1; r <= 19; ++r) more.emplace(r, kLargeFlagRows[r - 1]);
  more.emplace(20, kLargeFlagPrompt);
  return screen_of(more);
}

// Waits for the whole screen to read `screen` with the cursor shown at
// (row, col).
inline bool wait_for_prompt(PtyDriver& d, const std::string& screen, int row, int col) {
  return d.wait_until([&](const PtyDriver& p) {
    return p.screen_text() == screen && p.cursor_row() == row && p.cursor_col() == col &&
           p.cursor_visible();
  });
}

inline bool wait_for_title(PtyDriver& d) {
  return d.wait_for_text(19, 1, kAnyKeyRow);
}

// From the start of a run to the menu prompt waiting for an answer.
inline bool reach_menu(PtyDriver& d) {
  return wait_for_title(d) && d.write(" ") && wait_for_prompt(d, menu_screen(), 17, 67);
}

}  // namespace kestravo::e2e
