// The program's screen texts as the user sees them, in one place for the
// in-process tests and the end-to-end tests: the rows of the title, the
// description, the two flags' instructions and their prompts, the recovery
// handler's messages, and whole screens built from them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestravo::test_support {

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

// The recovery handler's messages.
inline const std::string kMessageA =
    "Device not ready. Fix and press ENTER or ESC to return to DOS.";
inline const std::string kMessageB = "Bad disk. Replace and press ENTER  or ESC to return to DOS.";
inline const std::string kMessageC = "Disk full. Replace and press ENTER or ESC to return to DOS.";
inline const std::string kMessageD = "Invalid Drive.  Press ESC and enter new drive or path.";
// 101 characters: the first 80 fill a row, the rest go on in the next.
inline const std::string kMessageE =
    "Disk write protected. Change disk or remove write protection and press ENTER or ESC to "
    "return to DOS.";
inline const std::string kMessageF =
    "Disk not ready.  Fix and press ENTER or ESC to return to DOS.";

// A whole screen of `total_rows` rows, one line a row without the trailing
// blanks (the form of Screen::snapshot() and PtyDriver::screen_text()): the
// given rows, every other row blank.
inline std::string screen_of(const std::map<int, std::string>& rows, int total_rows) {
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

// The rows of the description screen with the prompt on row 17, of the
// small flag's screen with its prompt on row 9, and of the large flag's with
// its prompt on row 20, plus further rows.
inline std::map<int, std::string> menu_rows(std::map<int, std::string> more = {}) {
  for (int r = 1; r <= 16; ++r) more.emplace(r, kDescriptionRows[r - 1]);
  more.emplace(17, kMenuPrompt);
  return more;
}

inline std::map<int, std::string> small_flag_rows(std::map<int, std::string> more = {}) {
  for (int r = 1; r <= 8; ++r) more.emplace(r, kSmallFlagRows[r - 1]);
  more.emplace(9, kSmallFlagPrompt);
  return more;
}

inline std::map<int, std::string> large_flag_rows(std::map<int, std::string> more = {}) {
  for (int r = 1; r <= 19; ++r) more.emplace(r, kLargeFlagRows[r - 1]);
  more.emplace(20, kLargeFlagPrompt);
  return more;
}

}  // namespace kestravo::test_support
