// The program's screens as the user sees them, and the steps that bring a
// run to them, shared by the end-to-end tests.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "program_run.h"
#include "pty_driver.h"
#include "support/screen_texts.h"

namespace kestravo::e2e {

#ifndef KESTRAVO_BINARY
#error "KESTRAVO_BINARY must name the built program"
#endif
inline constexpr const char* kBinary = KESTRAVO_BINARY;

using test_support::kAnyKeyRow;
using test_support::kDescriptionRows;
using test_support::kLargeFlagPrompt;
using test_support::kLargeFlagRows;
using test_support::kMenuPrompt;
using test_support::kMessageA;
using test_support::kMessageB;
using test_support::kMessageC;
using test_support::kMessageD;
using test_support::kMessageE;
using test_support::kMessageF;
using test_support::kSmallFlagPrompt;
using test_support::kSmallFlagRows;
using test_support::kTitleRow;

// A whole screen of the tests' terminal (25 rows, or 24: default_rows()) in
// PtyDriver::screen_text() form: the given rows (trailing blanks dropped),
// every other row blank. The program's screens never write row 25, so on 24
// rows the same table holds.
inline std::string screen_of(const std::map<int, std::string>& rows,
                             int total_rows = default_rows()) {
  return test_support::screen_of(rows, total_rows);
}

// The screen a program that ended leaves in the terminal, given the screen it
// showed last and the lowest row it used: the same, moved up by one row where
// that was the terminal's last row (the cursor is left on the row below the
// program's rows, and the terminal scrolls to make it).
inline std::string screen_left_behind(const std::string& screen, int last_used_row) {
  if (last_used_row < default_rows()) return screen;
  return screen.substr(screen.find('\n') + 1) + '\n';
}

// The description screen with the prompt on row 17, the small flag's screen
// and the large flag's, plus further rows.
inline std::string menu_screen(std::map<int, std::string> more = {}) {
  return screen_of(test_support::menu_rows(std::move(more)));
}

inline std::string small_flag_screen(std::map<int, std::string> more = {}) {
  return screen_of(test_support::small_flag_rows(std::move(more)));
}

inline std::string large_flag_screen(std::map<int, std::string> more = {}) {
  return screen_of(test_support::large_flag_rows(std::move(more)));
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
