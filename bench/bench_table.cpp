/*
 * Keeps the run's shared notes and failure flag, and turns measured numbers into the text of table
 * cells. Figures add notes and mark failures while they run; the notes and the exit status are
 * read back once the rows are done. The last two functions bring a program's screen to a known
 * prompt and report a failure only through why, leaving it to the caller to mark the run failed.
 */
#include <cstdio>
#include <iostream>

#include "figures.h"
#include "screens.h"

namespace kestravo::bench {
namespace {

struct RunState {
  std::vector<std::string> notes;
  bool failed = false;
};

RunState& state() {
  static RunState run;
  return run;
}

}  // namespace

void add_note(std::string note) {
  state().notes.push_back(std::move(note));
}
const std::vector<std::string>& notes() {
  return state().notes;
}
void mark_failed() {
  state().failed = true;
}
bool any_failed() {
  return state().failed;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// An anchor of zero or less gives a dash instead of a division. Below 0.1 two significant digits
// are kept: 0.00423 prints as 0.0042, where two decimals would show 0.00.
std::string ratio_text(double measured, double anchor) {
  if (anchor <= 0) return "-";
  const double r = measured / anchor;
  char text[64];
  std::snprintf(text, sizeof text, r < 0.1 ? "%.2g" : "%.2f", r);
  return text;
}

std::string with_commas(long long n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits is left: 1234567 gets one before the 2 and
    // one before the 5.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string yes_no(bool met) {
  return met ? "yes" : "no";
}

Row failed(Row row, const std::string& why) {
  row.measured = "failed: " + why;
  row.met = "no";
  mark_failed();
  return row;
}

void progress(const std::string& what) {
  std::cerr << "bench: " << what << std::endl;
}

std::string preview_binary() {
#ifdef KESTRAVO_PREVIEW_BINARY
  return KESTRAVO_PREVIEW_BINARY;
#else
  // Built beside the program when it exists.
  const std::string program = e2e::kBinary;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, leaving the bare name.
  return program.substr(0, program.rfind('/') + 1) + "kestravo-preview";
#endif
}

bool start_at_menu(Session& session, std::string* why) {
  if (!session.start({e2e::kBinary}, why)) return false;
  if (!e2e::reach_menu(session.driver())) {
    *why = "the menu prompt did not appear";
    return false;
  }
  return true;
}

bool reach_large_flag_prompt(e2e::PtyDriver& d, std::string* why) {
  if (!e2e::reach_menu(d)) {
    *why = "the menu prompt did not appear";
    return false;
  }
  d.write("L\r");
  if (!e2e::wait_for_prompt(d, e2e::large_flag_screen(), 20, 48)) {
    *why = "the large flag prompt did not appear";
    return false;
  }
  return true;
}

}  // namespace kestravo::bench
