// Start to the title screen drawn, beside /bin/true.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "figures.h"
#include "processes.h"
#include "screens.h"

namespace kestravo::bench {
namespace {

using namespace std::chrono_literals;
using e2e::PtyDriver;

// Odd, so each median is a spawn that was really timed, the eleventh of the sorted 21.
constexpr int kStartRuns = 21;

}  // namespace

Row start_to_title() {
  Row row{"start to the title screen drawn", "", "", "-", "≤ the anchor + 5 ms"};
  progress("start to the title screen (" + std::to_string(kStartRuns) + " runs each)");
  std::vector<double> program_ms;
  std::vector<double> true_ms;
  // Program and anchor take turns, so a change in the machine's load during the benchmark touches
  // both medians alike.
  for (int i = 0; i < kStartRuns; ++i) {
    {
      // Built before the clock is read, so that setting up the session is not part of the time.
      Session session;
      std::string why;
      const auto t0 = Clock::now();
      if (!session.start({e2e::kBinary}, &why)) return failed(row, why);
      if (!e2e::wait_for_title(session.driver())) return failed(row, "no title screen");
      program_ms.push_back(to_ms(Clock::now() - t0));
    }
    {
      Session session;
      std::string why;
      const auto t0 = Clock::now();
      if (!session.start({"/bin/true"}, &why)) return failed(row, why);
      // The pidfd wakes this wait as soon as the process ends, and the child stays unreaped. Its
      // status is collected by wait_exit() only after the time has been taken.
      if (!wait_ended(session.driver().pid(), 8s)) return failed(row, "/bin/true did not end");
      true_ms.push_back(to_ms(Clock::now() - t0));
      session.driver().wait_exit();
    }
  }
  const double measured = median(program_ms);
  const double anchor = median(true_ms);
  row.measured = fixed(measured, 2) + " ms";
  row.anchor = fixed(anchor, 2) + " ms (/bin/true)";
  row.ratio = ratio_text(measured, anchor);
  // The limit moves with the machine: an anchor of 1.2 ms allows the program 6.2 ms.
  row.met = yes_no(measured <= anchor + 5);
  add_note("start to the title: medians of " + std::to_string(kStartRuns) +
           " spawns each, alternating; the program until \"" + e2e::kAnyKeyRow +
           "\" stands on row 19, /bin/true until it has ended.");
  return row;
}

}  // namespace kestravo::bench
