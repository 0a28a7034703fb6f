// The echo of a key at the menu prompt, beside a raw cat.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "figures.h"
#include "processes.h"
#include "screens.h"

namespace kestravo::bench {
namespace {

using namespace std::chrono_literals;
using e2e::PtyDriver;

constexpr int kEchoPairs = 100;  // 200 keys: a character, then Backspace

// Types `key`, then `undo`, kEchoPairs times, each time waiting for the cell
// at (row, col) to show `shown` and then a blank; the time from each write to
// its cell's change.
std::optional<std::vector<double>> echo_times(PtyDriver& d, int row, int col,
                                              const std::string& key, const std::string& undo,
                                              const std::string& shown) {
  std::vector<double> times;
  for (int i = 0; i < kEchoPairs; ++i) {
    for (const auto& [bytes, expected] :
         {std::pair{key, shown}, std::pair{undo, std::string(" ")}}) {
      const auto t0 = Clock::now();
      if (!d.write(bytes)) return std::nullopt;
      // clang before 16 cannot capture a structured binding in a lambda: the
      // lambda captures a plain reference to it.
      const std::string& want = expected;
      if (!d.wait_until([&](const PtyDriver& p) { return p.cell(row, col) == want; }, 2s)) {
        return std::nullopt;
      }
      times.push_back(to_ms(Clock::now() - t0));
    }
  }
  return times;
}

}  // namespace

Row keystroke_echo() {
  Row row{"keystroke echo at the menu prompt", "", "", "-", "≤ 2x the anchor"};
  progress("keystroke echo (" + std::to_string(2 * kEchoPairs) + " keys each)");
  Session program;
  std::string why;
  if (!start_at_menu(program, &why)) return failed(row, why);
  // The prompt ends in column 66; the answer is typed from column 67.
  const auto program_times = echo_times(program.driver(), 17, 67, "x", "\x7f", "x");
  if (!program_times) return failed(row, "an echo did not appear");
  program.driver().write("\r");
  program.driver().wait_exit();

  Session cat;
  if (!cat.start({"/bin/sh", "-c", "stty raw -echo && printf R && exec cat"}, &why)) {
    return failed(row, why);
  }
  if (!cat.driver().wait_for_text(1, 1, "R")) return failed(row, "cat did not start");
  // cat sends back what it reads: a character, then BS blank BS to wipe it.
  const auto cat_times = echo_times(cat.driver(), 1, 2, "x", "\b \b", "x");
  if (!cat_times) return failed(row, "cat's echo did not appear");

  const double measured = median(*program_times);
  const double anchor = median(*cat_times);
  row.measured = fixed(measured * 1000, 0) + " µs";
  row.anchor = fixed(anchor * 1000, 0) + " µs (raw cat)";
  row.ratio = ratio_text(measured, anchor);
  row.met = yes_no(measured <= 2 * anchor);
  add_note("keystroke echo: medians of " + std::to_string(2 * kEchoPairs) +
           " keys, from the write to the pty until the cell changed on the emulated "
           "screen: for the program x and Backspace at the menu prompt, for cat (stty raw "
           "-echo) x and BS blank BS.");
  return row;
}

}  // namespace kestravo::bench
