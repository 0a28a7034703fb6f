// kestravo-bench: measures the built program's figures, each side by side with
// its anchor in the same run, and prints them as one Markdown table with the
// machine they were taken on. Run by `make bench` on a Release build. Names
// on the command line (`kestravo-bench enter`) run only those figures.
//
// It asserts nothing: a goal that is missed shows "no" in the table. The exit
// status is 1 only when a figure could not be measured at all.
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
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

// The figures by short name, for running only some of them
// (`kestravo-bench enter idle`); all of them without a name.
const std::vector<std::string> kFigureNames = {"idle",       "writes",       "enter",    "memory",
                                               "title",      "echo",         "terminal", "preview",
                                               "preview-gs", "preview-pages"};

int run(const std::vector<std::string>& only) {
  for (const std::string& name : only) {
    if (std::find(kFigureNames.begin(), kFigureNames.end(), name) == kFigureNames.end()) {
      std::cerr << "kestravo-bench: no figure \"" << name << "\"; the figures:";
      for (const std::string& known : kFigureNames) std::cerr << " " << known;
      std::cerr << "\n";
      return 2;
    }
  }
  const auto wanted = [&](const std::string& name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  const auto start = Clock::now();
  const std::string machine_text = machine();
  Session workspace;  // a folder for the anchors' files; runs no program
  const std::string gs = find_program({"gs"});
  std::vector<Row> rows;
  std::string printout;
  if (wanted("idle")) rows.push_back(idle_cpu_share());
  if (wanted("writes")) rows.push_back(printer_write_calls());
  // The preview's figures take the flag's printout from this one.
  if (wanted("enter") || wanted("preview")) {
    rows.push_back(enter_to_last_byte(workspace.folder(), gs, &printout));
  }
  if (wanted("memory")) {
    for (Row& row : long_caption_line_memory()) rows.push_back(row);
  }
  if (wanted("title")) rows.push_back(start_to_title());
  if (wanted("echo")) rows.push_back(keystroke_echo());
  if (wanted("terminal")) {
    for (Row& row : terminal_rows(workspace.folder())) rows.push_back(row);
  }
  if (wanted("preview")) {
    for (Row& row : preview_page(workspace.folder(), gs, printout)) rows.push_back(row);
  }
  if (wanted("preview-gs")) {
    for (Row& row : preview_against_ghostscript(workspace.folder(), gs)) rows.push_back(row);
  }
  if (wanted("preview-pages")) {
    for (Row& row : preview_pages(workspace.folder(), gs)) rows.push_back(row);
  }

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

int main(int argc, char** argv) {
  return kestravo::bench::run(std::vector<std::string>(argv + 1, argv + argc));
}
