// The idle figure: the CPU the program uses while the menu prompt waits,
// beside a busy key-poll loop.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "figures.h"
#include "processes.h"

namespace kestravo::bench {
namespace {

using namespace std::chrono_literals;
using e2e::PtyDriver;

#ifndef KESTRAVO_BUSY_POLL_BINARY
#error "KESTRAVO_BUSY_POLL_BINARY must name the busy key-poll loop"
#endif
constexpr const char* kBusyPoll = KESTRAVO_BUSY_POLL_BINARY;
constexpr auto kIdleInterval = 5s;

}  // namespace

// Runs both programs at once in separate sessions and takes each one's CPU time before and after
// the same stretch, so other load on the machine falls on both. Anything that keeps a reading from
// being taken ends in a failed row instead of a share.
Row idle_cpu_share() {
  Row row{"idle CPU share while the menu prompt waits 5 s", "", "", "-", "≤ 0.1 % of a core"};
  progress("idle CPU share (5 s, program and busy loop side by side)");
  Session program;
  Session busy;
  std::string why;
  if (!start_at_menu(program, &why)) return failed(row, why);
  if (!busy.start({kBusyPoll}, &why)) return failed(row, why);
  // The busy loop shows this line just before it starts polling, so waiting for it keeps most of
  // its start-up out of the interval.
  if (!busy.driver().wait_for_text(1, 1, "Polling")) return failed(row, "busy loop did not start");

  const pid_t program_pid = program.driver().pid();
  const pid_t busy_pid = busy.driver().pid();
  const auto p0 = cpu_time(program_pid);
  const auto b0 = cpu_time(busy_pid);
  const auto t0 = Clock::now();
  // Both terminals are pumped in turn for the whole interval. The CPU time is read per process ID,
  // so the work of this loop is not counted in either share.
  while (Clock::now() - t0 < kIdleInterval) {
    program.driver().pump(20ms);
    busy.driver().pump(0ms);
  }
  const auto p1 = cpu_time(program_pid);
  const auto b1 = cpu_time(busy_pid);
  // The last pass can run over the 5 s, so the shares are divided by the time that really went by.
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!p0 || !p1 || !b0 || !b1) return failed(row, "cannot read /proc/PID/stat");

  // The tick counts of /proc/PID/stat step by 1/CLK_TCK s (10 ms), coarser
  // than the goal's 5 ms in 5 s; schedstat counts nanoseconds.
  const bool precise = p0->has_run_time && p1->has_run_time && b0->has_run_time;
  // Percent of one core: 5 ms used in 5 s gives 0.005 / 5 * 100 = 0.1, just the goal. Both
  // programs go through the same choice of counter, which keeps their ratio like for like.
  auto share = [&](const CpuTime& a, const CpuTime& b) {
    const auto used = precise ? b.run_time - a.run_time : b.ticks_time - a.ticks_time;
    return std::chrono::duration<double>(used).count() / seconds * 100;
  };
  const double program_share = share(*p0, *p1);
  const double busy_share = share(*b0, *b1);
  row.measured = fixed(program_share, 4) + " %";
  row.anchor = fixed(busy_share, 1) + " % (busy key poll loop)";
  row.ratio = ratio_text(program_share, busy_share);
  // Compares the unrounded share, already in percent, so 0.1 here is not a fraction.
  row.met = yes_no(program_share <= 0.1);
  add_note(
      "idle CPU share: " + fixed(seconds, 2) + " s at the menu prompt, the program and the " +
      "busy loop side by side; CPU time from " +
      (precise
           ? "/proc/PID/schedstat: the program used " +
                 fixed(
                     std::chrono::duration<double, std::micro>(p1->run_time - p0->run_time).count(),
                     0) +
                 " µs"
           : std::string("/proc/PID/stat")) +
      "; utime+stime (whole ticks) in the same interval: program " +
      fixed(std::chrono::duration<double, std::milli>(p1->ticks_time - p0->ticks_time).count(), 0) +
      " ms, busy loop " +
      fixed(std::chrono::duration<double, std::milli>(b1->ticks_time - b0->ticks_time).count(), 0) +
      " ms.");

  // Ended only after the second readings, so that shutting down adds nothing to the shares.
  busy.driver().write("q");
  busy.driver().wait_exit();
  program.driver().write("\r");  // the empty answer ends the program
  program.driver().wait_exit();
  return row;
}

}  // namespace kestravo::bench
