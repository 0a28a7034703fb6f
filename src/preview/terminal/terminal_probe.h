// What a terminal says it can draw, asked of the terminal itself: the kitty
// graphics query (a one-pixel image to check, never shown) and the primary
// device attributes (DA1), whose reply lists 4 when the terminal draws
// sixels. Every terminal answers DA1, and after any earlier query, so its
// reply ends the wait; a terminal that says nothing within the bound is
// taken to draw no pictures.
//
// While it waits the terminal is put in a mode without echo and line
// editing, and given back its own mode before ask_terminal returns, also
// when a signal ends the program meanwhile.
//
// Errors: none thrown; a terminal whose mode cannot be set is not asked.
#pragma once

#include <chrono>
#include <string_view>

namespace kestravo::preview {

struct TerminalAnswers {
  bool answered = false;  // the DA1 reply came
  bool sixel = false;     // it lists sixel graphics
  bool kitty = false;     // the kitty graphics query came back OK
};

// The bytes that ask.
std::string_view terminal_queries();

// Reads the answers in what the terminal sent (anything else in between, keys
// typed meanwhile, is passed over).
TerminalAnswers parse_terminal_answers(std::string_view bytes);

// Asks the terminal open on `fd` and waits at most `bound` for the answers.
TerminalAnswers ask_terminal(int fd, std::chrono::milliseconds bound);

// Writes all of `bytes` to the terminal, going on after an interrupted
// write; false when a write fails.
bool write_all(int fd, std::string_view bytes);

}  // namespace kestravo::preview
