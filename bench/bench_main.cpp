// kestravo-bench: measures the built program's figures, each side by side with
// its anchor in the same run, and prints them as one Markdown table with the
// machine they were taken on. Run by `make bench` on a Release build.
//
// It asserts nothing: a goal that is missed shows "no" in the table. The exit
// status is 1 only when a figure could not be measured at all.
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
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

// The figures' short names, for picking some on the command line.
constexpr const char* kFigures[] = {"idle",      "write-calls", "enter-to-last-byte",
                                    "long-line", "start",       "keystroke",
                                    "terminal",  "preview",     "preview-gs"};

int run(const std::vector<std::string>& picked) {
  const auto wanted = [&](const std::string& name) {
    return picked.empty() || std::find(picked.begin(), picked.end(), name) != picked.end();
  };
  const auto start = Clock::now();
  const std::string machine_text = machine();
  Session workspace;  // a folder for the anchors' files; runs no program
  const std::string gs = find_program({"gs"});
  std::vector<Row> rows;
  const auto add = [&](std::vector<Row> more) { rows.insert(rows.end(), more.begin(), more.end()); };
  std::string printout;
  if (wanted("idle")) rows.push_back(idle_cpu_share());
  if (wanted("write-calls")) rows.push_back(printer_write_calls());
  // The preview's figures compare against this printout.
  if (wanted("enter-to-last-byte") || wanted("preview")) {
    rows.push_back(enter_to_last_byte(workspace.folder(), gs, &printout));
  }
  if (wanted("long-line")) add(long_caption_line_memory());
  if (wanted("start")) rows.push_back(start_to_title());
  if (wanted("keystroke")) rows.push_back(keystroke_echo());
  if (wanted("terminal")) add(terminal_rows(workspace.folder()));
  if (wanted("preview")) add(preview_page(workspace.folder(), gs, printout));
  if (wanted("preview-gs")) add(preview_against_ghostscript(workspace.folder(), gs));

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

// kestravo-bench [FIGURE...]: the figures named (see kFigures), or all of them.
int main(int argc, char** argv) {
  using kestravo::bench::kFigures;
  const std::vector<std::string> picked(argv + 1, argv + argc);
  for (const std::string& name : picked) {
    if (std::find(std::begin(kFigures), std::end(kFigures), name) == std::end(kFigures)) {
      std::cerr << "kestravo-bench: no figure named " << name << "; the figures:";
      for (const char* figure : kFigures) std::cerr << " " << figure;
      std::cerr << "\n";
      return 2;
    }
  }
  return kestravo::bench::run(picked);
}
