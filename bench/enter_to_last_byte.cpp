// ENTER to the last printer byte: the large flag with the example caption
// file, beside Ghostscript's epson device on the flag's bit image.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "figures.h"
#include "ghostscript.h"
#include "page_image.h"
#include "processes.h"
#include "screens.h"

namespace kestravo::bench {
namespace {

using namespace std::chrono_literals;
using e2e::PtyDriver;

// The example caption file of the large flag's instructions screen.
const std::string kCaptionFile =
    "    ,\"This is line one\",\"This is line two\",,,,,\"This is line 7\"\r\n";
const std::string kLastCaptionLine = "This is line 7\r\n";
constexpr int kPrintRuns = 15;
// How far apart the watching loop's looks at the printer file are. Looks
// back to back make the program's writes wait: each stat(2) of the file
// competes with them for its inode, and the job's 91 writes took about
// twice as long in the kernel (0.55 ms against 0.3 ms, traced).
// The moment of the last byte is known to within one interval and a look.
constexpr auto kLookInterval = std::chrono::microseconds(5);

struct PrintTiming {
  double ms = 0;             // to the last byte
  double first_byte_ms = 0;  // to the first byte
  std::string printout;
};

// Pins the calling process to one CPU and the program to all the others for
// its lifetime, when there are at least two; puts the caller back after.
class CpuSplit {
 public:
  explicit CpuSplit(pid_t program) {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0 || CPU_COUNT(&saved_) < 2) return;
    cpu_set_t mine;
    cpu_set_t others = saved_;
    CPU_ZERO(&mine);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &mine);
        CPU_CLR(cpu, &others);
        break;
      }
    }
    active_ = sched_setaffinity(program, sizeof others, &others) == 0 &&
              sched_setaffinity(0, sizeof mine, &mine) == 0;
  }
  ~CpuSplit() {
    if (active_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  CpuSplit(const CpuSplit&) = delete;
  CpuSplit& operator=(const CpuSplit&) = delete;

 private:
  cpu_set_t saved_{};
  bool active_ = false;
};

// One run: the large flag with the example caption file; the time from the
// ENTER that takes the file's name to the moment the printer file holds its
// last byte, watched by stat(2) in a loop that looks every kLookInterval.
std::optional<PrintTiming> time_large_flag_print(const std::string& program, std::string* why) {
  Session session;
  if (session.write_file("caption.txt", kCaptionFile).empty()) {
    *why = "cannot write the caption file";
    return std::nullopt;
  }
  if (!session.start({program}, why)) return std::nullopt;
  PtyDriver& d = session.driver();
  if (!reach_large_flag_prompt(d, why)) return std::nullopt;
  d.write("caption.txt");
  if (!d.wait_for_text(20, 48, "caption.txt")) {
    *why = "the file name was not echoed";
    return std::nullopt;
  }
  const std::string path = session.printer_path();
  const pid_t pid = d.pid();
  // The watching loop spins: keep it off the program's CPUs, or the program
  // would wait for it to be preempted.
  const CpuSplit split(pid);
  off_t last_size = -1;
  const auto t0 = Clock::now();
  auto last_change = t0;
  std::optional<Clock::time_point> first_byte;
  d.write("\r");
  for (bool ended = false; !ended;) {
    // Whether it had ended is asked before the size is read, so that the
    // last size read is the final one.
    ended = has_ended(pid);
    struct stat st {};
    const off_t size = ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    const auto now = Clock::now();
    if (size != last_size) {
      last_size = size;
      last_change = now;
      if (size > 0 && !first_byte) first_byte = now;
    }
    if (now - t0 > 10s) {
      *why = "the program did not end";
      return std::nullopt;
    }
    // Spun, not slept: a sleep would end late by a wake-up.
    while (Clock::now() - now < kLookInterval) {
    }
  }
  d.wait_exit();
  PrintTiming timing;
  timing.ms = to_ms(last_change - t0);
  timing.first_byte_ms = to_ms(first_byte.value_or(last_change) - t0);
  timing.printout = read_file(path).value_or("");
  if (timing.printout.size() < kLastCaptionLine.size() ||
      timing.printout.substr(timing.printout.size() - kLastCaptionLine.size()) !=
          kLastCaptionLine) {
    *why = "the printout does not end with the last caption line";
    return std::nullopt;
  }
  return timing;
}

}  // namespace

Row enter_to_last_byte(const std::string& workspace, const std::string& gs, std::string* printout) {
  Row row{"ENTER to the last printer byte, large flag with the example captions, file: printer", "",
          "", "-", "≤ 1 % of the anchor"};
  // An older build of the program to set beside this one, when given: its
  // runs alternate with this build's, so that both see the same machine.
  const char* baseline_env = std::getenv("KESTRAVO_BENCH_BASELINE");
  const std::string baseline = baseline_env != nullptr ? baseline_env : "";
  progress("ENTER to the last printer byte (" + std::to_string(kPrintRuns) + " runs" +
           (baseline.empty() ? "" : ", alternating with " + baseline) + ")");
  std::vector<double> times;
  std::vector<double> first_byte_times;
  std::vector<double> baseline_times;
  std::vector<double> baseline_first_byte_times;
  for (int i = 0; i < kPrintRuns; ++i) {
    // The baseline goes first every other round: neither build always runs
    // right after the other.
    for (const bool this_build : {i % 2 == 0, i % 2 != 0}) {
      if (!this_build && baseline.empty()) continue;
      std::string why;
      const std::optional<PrintTiming> timing =
          time_large_flag_print(this_build ? std::string(e2e::kBinary) : baseline, &why);
      if (!timing) return failed(row, (this_build ? "" : "the baseline: ") + why);
      (this_build ? times : baseline_times).push_back(timing->ms);
      (this_build ? first_byte_times : baseline_first_byte_times).push_back(timing->first_byte_ms);
      if (this_build) {
        *printout = timing->printout;
      } else if (!printout->empty() && timing->printout != *printout) {
        return failed(row, "the baseline printed other bytes");
      }
    }
  }
  const double measured = median(times);
  row.measured = fixed(measured, 3) + " ms";
  std::string note =
      "ENTER to the last printer byte: median of " + std::to_string(kPrintRuns) +
      " runs, each a fresh program, " + with_commas(static_cast<long long>(printout->size())) +
      " bytes to a file, looked at every " + std::to_string(kLookInterval.count()) +
      " us; the first byte came " + fixed(median(first_byte_times), 3) + " ms after ENTER.";
  if (!baseline.empty()) {
    row.measured += " (baseline " + fixed(median(baseline_times), 3) + " ms)";
    note += " Baseline " + baseline + ", its runs alternating with these: median " +
            fixed(median(baseline_times), 3) + " ms, the first byte at " +
            fixed(median(baseline_first_byte_times), 3) + " ms.";
  }
  if (gs.empty()) {
    row.anchor = "not installed (Ghostscript)";
    row.met = "n/a";
    add_note(note);
    return row;
  }
  const std::optional<Bitmap> flag = bit_image_of_stream(*printout);
  const std::string page_ps = workspace + "/flag.ps";
  if (!flag || !write_file(page_ps, postscript_page(*flag, 120, 72))) {
    return failed(row, "cannot make the flag's image");
  }
  std::string why;
  const auto anchor = ghostscript_epson(gs, page_ps, workspace + "/flag-gs.prn", &why);
  if (!anchor) {
    row.anchor = "failed: " + why;
    row.met = "n/a";
    add_note(note);
    return row;
  }
  row.anchor = fixed(anchor->ms, 1) + " ms (gs epson)";
  row.ratio = ratio_text(measured, anchor->ms);
  row.met = yes_no(measured <= anchor->ms * 0.01);
  note += " Anchor: gs -sDEVICE=epson -r120x72 on the flag's " + std::to_string(flag->width) + "x" +
          std::to_string(flag->height) +
          " bit image taken from that printout, as a PostScript page of the flag's size; "
          "median of " +
          std::to_string(kGhostscriptRuns) + " runs, " + with_commas(anchor->stream_bytes) +
          " bytes out.";
  add_note(note);
  return row;
}

}  // namespace kestravo::bench
