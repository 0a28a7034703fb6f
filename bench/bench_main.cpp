// kestravo-bench: measures the built program's figures, each side by side with
// its anchor in the same run, and prints them as one Markdown table with the
// machine they were taken on. Run by `make bench` on a Release build.
//
// It asserts nothing: a goal that is missed shows "no" in the table. The exit
// status is 1 only when a figure could not be measured at all.
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "figures.h"

namespace kestravo::bench {
namespace {

std::string machine() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t allowed;
  const int usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  std::string model = "unknown CPU";
  std::istringstream cpuinfo(read_file("/proc/cpuinfo").value_or(""));
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname system{};
  uname(&system);
  // Other work on the machine shows in every timing; the load says how much.
  std::istringstream loadavg(read_file("/proc/loadavg").value_or("?"));
  std::string load;
  loadavg >> load;
  return std::to_string(cores) + " cores (" + std::to_string(usable) +
         " usable by the benchmark), " + model + " (/proc/cpuinfo), " + system.sysname + " " +
         system.release + "; load average " + load + " at the start";
}

int run() {
  const auto start = Clock::now();
  const std::string machine_text = machine();
  Session workspace;  // a folder for the anchors' files; runs no program
  const std::string gs = find_program({"gs"});
  std::vector<Row> rows;
  std::string printout;
  rows.push_back(idle_cpu_share());
  rows.push_back(printer_write_calls());
  rows.push_back(enter_to_last_byte(workspace.folder(), gs, &printout));
  rows.push_back(long_caption_line_memory());
  rows.push_back(start_to_title());
  rows.push_back(keystroke_echo());
  for (Row& row : terminal_rows(workspace.folder())) rows.push_back(row);
  for (Row& row : preview_page(workspace.folder(), gs, printout)) rows.push_back(row);
  for (Row& row : preview_against_ghostscript(workspace.folder(), gs)) rows.push_back(row);

  std::cout << "Machine: " << machine_text << "\n\n";
  std::cout << "| figure | measured | anchor | ratio | goal | met |\n";
  std::cout << "|---|---|---|---|---|---|\n";
  for (const Row& r : rows) {
    std::cout << "| " << r.figure << " | " << r.measured << " | " << r.anchor << " | " << r.ratio
              << " | " << r.goal << " | " << r.met << " |\n";
  }
  std::cout << "\n";
  for (const std::string& note : notes()) std::cout << "- " << note << "\n";
  std::cout << "- Ratio: measured / anchor. Whole run: "
            << fixed(std::chrono::duration<double>(Clock::now() - start).count(), 1) << " s.\n";
  return any_failed() ? 1 : 0;
}

}  // namespace
}  // namespace kestravo::bench

int main() {
  return kestravo::bench::run();
}
