// What the benchmark needs to watch processes: a private folder with the
// program running in it on a pseudo-terminal, a precise wait for a process to
// end, the CPU time a process has used, and plain child processes timed with
// their peak memory.
//
// Errors: returned as values (false, nullopt, a message); nothing throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "program_run.h"
#include "pty_driver.h"

namespace kestravo::bench {

double to_ms(Clock::duration d);
double median(std::vector<double> values);

// A program on a pty, started in a fresh temporary folder with its printer
// set to the file printer_path() in that folder: the end-to-end tests'
// ProgramRun, started with any command line (the program, the program
// under strace, or another program altogether).
class Session : public e2e::ProgramRun {
 public:
  Session();
  // `env`: variables set on top of the session's (KESTRAVO_PRINTER, say).
  bool start(std::vector<std::string> argv, std::string* error,
             std::vector<std::pair<std::string, std::string>> env = {});
};

// Waits until the process has ended (without reaping it, so that the driver
// can still collect its status), woken by a pidfd as soon as it ends rather
// than at the next slice of a polling loop. False at the timeout.
bool wait_ended(pid_t pid, std::chrono::milliseconds timeout);
// Whether the process has ended, without waiting and without reaping it.
bool has_ended(pid_t pid);

// CPU time used so far by a running process.
struct CpuTime {
  std::chrono::nanoseconds ticks_time{0};  // utime + stime from /proc/PID/stat
  std::chrono::nanoseconds run_time{0};    // time on a CPU from /proc/PID/schedstat
  bool has_run_time = false;
};
std::optional<CpuTime> cpu_time(pid_t pid);

// A child run to its end with standard output and error discarded.
struct ChildRun {
  bool ok = false;       // started and exited with status 0
  std::string problem;   // why not
  double wall_ms = 0;    // from spawn to exit
  double cpu_ms = 0;     // user and system time of the child and its threads
  long peak_rss_kb = 0;  // the child's maximum resident set size
};
// `cpus`: the CPUs the child may run on (the first `cpus` of the caller's),
// or 0 for all of the caller's.
ChildRun run_child(const std::vector<std::string>& argv, int cpus = 0);
// The number of CPUs this process may run on.
int usable_cpus();

// The first of `names` found on PATH (or given as an absolute path), "" if none.
std::string find_program(const std::vector<std::string>& names);
bool file_exists(const std::string& path);
std::optional<std::string> read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& content);

}  // namespace kestravo::bench
