// kestravo-bench: measures the built program's figures, each side by side with
// its anchor in the same run, and prints them as one Markdown table with the
// machine they were taken on. Run by `make bench` on a Release build.
//
// It asserts nothing: a goal that is missed shows "no" in the table. The exit
// status is 1 only when a figure could not be measured at all.
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "page_image.h"
#include "processes.h"
#include "pty_driver.h"
#include "screens.h"

#ifndef KESTRAVO_BUSY_POLL_BINARY
#error "KESTRAVO_BUSY_POLL_BINARY must name the busy key-poll loop"
#endif
#ifndef KESTRAVO_NCURSES_ANCHOR_BINARY
#error "KESTRAVO_NCURSES_ANCHOR_BINARY must name the ncurses program of the terminal figures"
#endif

namespace kestravo::bench {
namespace {

using namespace std::chrono_literals;
using e2e::PtyDriver;

// Both paths are fixed when the benchmark is compiled; the checks above stop the build when either
// is not defined, so neither needs a fallback at run time.
constexpr const char* kBusyPoll = KESTRAVO_BUSY_POLL_BINARY;
constexpr const char* kNcursesAnchor = KESTRAVO_NCURSES_ANCHOR_BINARY;

// The example caption file of the large flag's instructions screen.
const std::string kCaptionFile =
    "    ,\"This is line one\",\"This is line two\",,,,,\"This is line 7\"\r\n";
// time_large_flag_print compares the end of each printout with this, so it has to stay equal to
// the last field of kCaptionFile followed by CR LF. Change the two together.
const std::string kLastCaptionLine = "This is line 7\r\n";

// The goal of 0.1 % over this interval is 5 ms of CPU time. The row's title and its progress line
// spell out "5 s" themselves and have to follow a change here.
constexpr auto kIdleInterval = 5s;
constexpr int kPrintRuns = 15;
constexpr int kStartRuns = 21;
// echo_times returns two timings for each pair, so its median is taken over 200 values.
constexpr int kEchoPairs = 100;  // 200 keys: a character, then Backspace
constexpr int kPreviewRuns = 5;
constexpr int kGhostscriptRuns = 3;

// One table line, held as finished text. The measuring functions fill it by position (figure,
// measured, anchor, ratio, goal), so a new field must not go between these. The defaults suit a
// row that is returned early: no ratio, and a goal that is not met.
struct Row {
  std::string figure;
  std::string measured;
  std::string anchor;
  std::string ratio = "-";
  std::string goal;
  // Holds "yes", "no" or "n/a"; the last is for a figure whose anchor or tool is not there to
  // judge it by.
  std::string met = "no";
};

// Each measurement appends its explanation here, and run() prints them below the table in the
// order they were added.
std::vector<std::string> notes;
// Once set it stays set for the whole run, and run() turns it into exit status 1. A missed goal
// does not touch it.
bool measurement_failed = false;

// snprintf cuts the text at the buffer's size, so a huge value gives a shortened number and no
// overrun. For example, fixed(0.01234, 4) gives "0.0123".
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string ratio_text(double measured, double anchor) {
  // An anchor of zero, such as an empty printout or a program that used no measurable time, has no
  // ratio; the dash avoids dividing by it.
  if (anchor <= 0) return "-";
  const double r = measured / anchor;
  char text[64];
  // Small ratios get two significant digits, because two decimals would wipe them out: 0.00123
  // prints as "0.0012" and not as "0.00". From 0.1 upwards two decimals are enough, so 0.5 prints
  // as "0.50".
  std::snprintf(text, sizeof text, r < 0.1 ? "%.2g" : "%.2f", r);
  return text;
}

// Puts a comma before a digit when the number of digits from there to the end is a multiple of
// three. For 12345 that holds at i = 2, where three digits are left, and gives "12,345". n must
// not be negative, since a minus sign would be counted as a digit.
std::string with_commas(long long n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Without the i > 0 test a number such as 123456 would begin with a comma, as its six digits
    // are a multiple of three.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string yes_no(bool met) {
  return met ? "yes" : "no";
}

// Takes the row by value and hands it back, so a caller can write return failed(row, why) and
// still keep the figure, the goal and whatever else it had filled in. A row that is "n/a" for want
// of Ghostscript does not pass through here, and so leaves the exit status alone.
Row failed(Row row, const std::string& why) {
  row.measured = "failed: " + why;
  row.met = "no";
  measurement_failed = true;
  return row;
}

// Goes to stderr, so that the table on stdout can be redirected to a file without these lines. The
// flush shows each step before its long measurement begins.
void progress(const std::string& what) {
  std::cerr << "bench: " << what << std::endl;
}

std::string preview_binary() {
#ifdef KESTRAVO_PREVIEW_BINARY
  return KESTRAVO_PREVIEW_BINARY;
#else
  // Built beside the program when it exists.
  const std::string program = e2e::kBinary;
  // Keeps the program's folder with its slash. Without a slash rfind gives npos, npos + 1 wraps to
  // 0, and the bare name is left.
  return program.substr(0, program.rfind('/') + 1) + "kestravo-preview";
#endif
}

// Brings a fresh program to the state the menu measurements begin from. The caller keeps the
// session, which owns the running program. On false *why holds the reason, passed through from
// start() or set here.
bool start_at_menu(Session& session, std::string* why) {
  if (!session.start({e2e::kBinary}, why)) return false;
  if (!e2e::reach_menu(session.driver())) {
    *why = "the menu prompt did not appear";
    return false;
  }
  return true;
}

// --- Idle CPU share ---------------------------------------------------------

Row idle_cpu_share() {
  Row row{"idle CPU share while the menu prompt waits 5 s", "", "", "-", "≤ 0.1 % of a core"};
  progress("idle CPU share (5 s, program and busy loop side by side)");
  Session program;
  Session busy;
  std::string why;
  if (!start_at_menu(program, &why)) return failed(row, why);
  if (!busy.start({kBusyPoll}, &why)) return failed(row, why);
  // The busy loop has to be polling before its first CPU reading, or its start would be counted in
  // place of part of the loop.
  if (!busy.driver().wait_for_text(1, 1, "Polling")) return failed(row, "busy loop did not start");

  const pid_t program_pid = program.driver().pid();
  const pid_t busy_pid = busy.driver().pid();
  // These counters run from the start of each process, so a share is the difference between two
  // readings. What both programs spent on starting up lies before the first reading and drops out.
  const auto p0 = cpu_time(program_pid);
  const auto b0 = cpu_time(busy_pid);
  const auto t0 = Clock::now();
  // Both ptys are read during the whole interval: a process that writes to a pty nobody reads
  // blocks once the buffer is full, and a blocked busy loop would make a false anchor. The wait is
  // given to one of the two calls, so a round takes about 20 ms and not twice that.
  while (Clock::now() - t0 < kIdleInterval) {
    program.driver().pump(20ms);
    busy.driver().pump(0ms);
  }
  const auto p1 = cpu_time(program_pid);
  const auto b1 = cpu_time(busy_pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // A reading can be absent, and the four are dereferenced from here on, so this test has to stay
  // ahead of them.
  if (!p0 || !p1 || !b0 || !b1) return failed(row, "cannot read /proc/PID/stat");

  // The tick counts of /proc/PID/stat step by 1/CLK_TCK s (10 ms), coarser
  // than the goal's 5 ms in 5 s; schedstat counts nanoseconds.
  const bool precise = p0->has_run_time && p1->has_run_time && b0->has_run_time;
  // Both programs go through the same choice of counter, which keeps their ratio meaningful. With
  // 5 ms used in 5 s the result is 0.005 / 5 * 100 = 0.1, just at the goal.
  auto share = [&](const CpuTime& a, const CpuTime& b) {
    const auto used = precise ? b.run_time - a.run_time : b.ticks_time - a.ticks_time;
    return std::chrono::duration<double>(used).count() / seconds * 100;
  };
  const double program_share = share(*p0, *p1);
  const double busy_share = share(*b0, *b1);
  // The goal is 0.1 %, so an idle program needs four decimals to show more than zero; the busy
  // loop's share does with one.
  row.measured = fixed(program_share, 4) + " %";
  row.anchor = fixed(busy_share, 1) + " % (busy poll_key loop)";
  row.ratio = ratio_text(program_share, busy_share);
  row.met = yes_no(program_share <= 0.1);
  notes.push_back(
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

  // The readings are already taken, so ending the two programs cannot change the figure, and the
  // results of the waits are not looked at.
  busy.driver().write("q");
  busy.driver().wait_exit();
  program.driver().write("\r");  // the empty answer ends the program
  program.driver().wait_exit();
  return row;
}

// --- Write calls to the printer ---------------------------------------------

Row printer_write_calls() {
  // Runs the program once under strace with the printer going to a file, then counts the traced
  // write calls whose descriptor names that file. The anchor is not a second run but the
  // printout's size, which is the number of calls that writing byte by byte would take.
  Row row{"write calls to the printer, large flag", "", "", "-", "≤ 90"};
  progress("write calls to the printer (strace)");
  const std::string strace = find_program({"strace"});
  if (strace.empty()) return failed(row, "strace not installed");
  Session session;
  const std::string log = session.folder() + "/trace.log";
  std::string why;
  // The pattern further down depends on two of these options: -f has each line of the log begin
  // with a process id, and -y adds the path behind the descriptor, as in write(4</path>.
  if (!session.start({strace, "-f", "-qq", "-y", "-e", "trace=write,writev,pwrite64,pwritev", "-o",
                      log, e2e::kBinary},
                     &why)) {
    return failed(row, why);
  }
  PtyDriver& d = session.driver();
  if (!e2e::reach_menu(d)) return failed(row, "the menu prompt did not appear");
  d.write("L\r");
  if (!e2e::wait_for_prompt(d, e2e::large_flag_screen(), 20, 48)) {
    return failed(row, "the large flag prompt did not appear");
  }
  d.write("\r");  // no caption file
  // The log and the printout are read after the program has ended, when both are complete.
  if (!d.wait_exit()) return failed(row, "the program did not end");

  const std::optional<std::string> trace = read_file(log);
  const std::optional<std::string> printed = read_file(session.printer_path());
  if (!trace || !printed) return failed(row, "no trace or no printout");
  // "PID  write(4</tmp/.../out.prn>, ..." : calls on the printer file's descriptor.
  const std::regex on_printer(
      "^\\d+\\s+(write|writev|pwrite64|pwritev)\\(\\d+<" +
      std::regex_replace(session.printer_path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      ">");
  // The printer's path went into the pattern with its special characters escaped, so the dot in
  // its name matches just a dot. Each matching line counts once, however many bytes the call
  // wrote.
  std::istringstream lines(*trace);
  std::string line;
  long long calls = 0;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, on_printer)) ++calls;
  }
  const auto bytes = static_cast<long long>(printed->size());
  row.measured = std::to_string(calls);
  row.anchor = with_commas(bytes) + " (one call a byte)";
  row.ratio = ratio_text(static_cast<double>(calls), static_cast<double>(bytes));
  // A count of zero means that the pattern found nothing, not that the program did well, so it
  // must not pass as "yes".
  row.met = yes_no(calls > 0 && calls <= 90);
  notes.push_back(
      "write calls: strace -f -y -e trace=write,writev,pwrite64,pwritev on the "
      "program, calls on the descriptor of the file: printer; the large flag "
      "without a caption file, " +
      with_commas(bytes) + " bytes.");
  return row;
}

// --- ENTER to the last printer byte ---------------------------------------------

struct PrintTiming {
  double ms = 0;             // to the last byte
  double first_byte_ms = 0;  // to the first byte
  // The whole content of the printer file. It is checked for its last caption line, and its bit
  // image later serves as the page for the anchors.
  std::string printout;
};

// Pins the calling process to one CPU and the program to all the others for
// its lifetime, when there are at least two; puts the caller back after.
class CpuSplit {
 public:
  // Reads the caller's own mask first and gives up without changing anything when that fails or
  // fewer than two CPUs are allowed; active_ then stays false and the destructor has nothing to
  // undo.
  explicit CpuSplit(pid_t program) {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0 || CPU_COUNT(&saved_) < 2) return;
    cpu_set_t mine;
    cpu_set_t others = saved_;
    CPU_ZERO(&mine);
    // The first allowed CPU goes to the caller and the rest to the program. From a mask of {0, 1,
    // 2, 3} the caller gets {0} and the program {1, 2, 3}.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &mine);
        CPU_CLR(cpu, &others);
        break;
      }
    }
    // The program is moved first and the caller is pinned just when that worked. active_ is
    // therefore true exactly when the caller's own mask was changed and has to be put back.
    active_ = sched_setaffinity(program, sizeof others, &others) == 0 &&
              sched_setaffinity(0, sizeof mine, &mine) == 0;
  }
  ~CpuSplit() {
    // Child processes inherit the CPU mask, so without this the programs started later would begin
    // confined to the caller's one CPU. The measured program's mask is left as it was set.
    if (active_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  // A copy would restore the mask a second time, possibly while another split is in force.
  CpuSplit(const CpuSplit&) = delete;
  CpuSplit& operator=(const CpuSplit&) = delete;

 private:
  // The caller's mask from before the split; the destructor uses it just when active_ is true.
  cpu_set_t saved_{};
  bool active_ = false;
};

// One run: the large flag with the example caption file; the time from the
// ENTER that takes the file's name to the moment the printer file holds its
// last byte, watched by stat(2) in a tight loop.
std::optional<PrintTiming> time_large_flag_print(std::string* why) {
  Session session;
  // An empty path from write_file stands for failure. The file is written before the program
  // starts, so it is there when its name is typed.
  if (session.write_file("caption.txt", kCaptionFile).empty()) {
    *why = "cannot write the caption file";
    return std::nullopt;
  }
  if (!start_at_menu(session, why)) return std::nullopt;
  PtyDriver& d = session.driver();
  d.write("L\r");
  if (!e2e::wait_for_prompt(d, e2e::large_flag_screen(), 20, 48)) {
    *why = "the large flag prompt did not appear";
    return std::nullopt;
  }
  d.write("caption.txt");
  // The name is typed and its echo awaited before the clock starts, so the time covers what ENTER
  // sets off and not the typing.
  if (!d.wait_for_text(20, 48, "caption.txt")) {
    *why = "the file name was not echoed";
    return std::nullopt;
  }
  const std::string path = session.printer_path();
  const pid_t pid = d.pid();
  // The watching loop spins: keep it off the program's CPUs, or the program
  // would wait for it to be preempted.
  const CpuSplit split(pid);
  // -1 stands for "no file yet". The file's first appearance, even with no bytes in it, therefore
  // counts as a change.
  off_t last_size = -1;
  // Taken before the write, so the ENTER's own way through the pty is part of the figure.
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
    // Each change of size moves last_change forward, so when the loop ends it holds the moment the
    // final size was first seen. The precision is one turn of the loop, which is why the loop does
    // not sleep.
    if (size != last_size) {
      last_size = size;
      last_change = now;
      if (size > 0 && !first_byte) first_byte = now;
    }
    // Keeps a program that hangs from holding up the benchmark for ever; the run then counts as
    // failed and not as a time of ten seconds.
    if (now - t0 > 10s) {
      *why = "the program did not end";
      return std::nullopt;
    }
  }
  d.wait_exit();
  PrintTiming timing;
  timing.ms = to_ms(last_change - t0);
  // When no size above zero was seen the last change stands in, which keeps the value defined; the
  // check on the printout below then decides whether the run counts.
  timing.first_byte_ms = to_ms(first_byte.value_or(last_change) - t0);
  timing.printout = read_file(path).value_or("");
  // A short time means nothing if the captions were not printed, so a run counts only when the
  // file ends with the last one. The size is tested first, because the subtraction would wrap
  // around on a shorter printout and substr would throw.
  if (timing.printout.size() < kLastCaptionLine.size() ||
      timing.printout.substr(timing.printout.size() - kLastCaptionLine.size()) !=
          kLastCaptionLine) {
    *why = "the printout does not end with the last caption line";
    return std::nullopt;
  }
  return timing;
}

// Runs Ghostscript's epson device on a PostScript page; the median wall time,
// the largest peak memory and the stream's size.
struct GhostscriptRun {
  double ms = 0;
  long peak_rss_kb = 0;
  // The size of the stream left by the last run, as each run writes to the same path.
  long long stream_bytes = 0;
};
std::optional<GhostscriptRun> ghostscript_epson(const std::string& gs, const std::string& page_ps,
                                                const std::string& stream_path, std::string* why) {
  std::vector<double> times;
  GhostscriptRun run;
  for (int i = 0; i < kGhostscriptRuns; ++i) {
    // -dNOPAUSE and -dBATCH make Ghostscript go through the page without waiting for a key and
    // exit at the end; without them the child would sit at its prompt and the wall time would mean
    // nothing.
    const ChildRun child = run_child({gs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=epson",
                                      "-r120x72", "-sOutputFile=" + stream_path, page_ps});
    // One failing run discards the whole anchor, so a median is not taken over fewer runs than the
    // notes state.
    if (!child.ok) {
      *why = child.problem;
      return std::nullopt;
    }
    times.push_back(child.wall_ms);
    // Time is a median but memory a maximum: a peak is judged by its worst run.
    run.peak_rss_kb = std::max(run.peak_rss_kb, child.peak_rss_kb);
  }
  run.ms = median(times);
  run.stream_bytes = static_cast<long long>(read_file(stream_path).value_or("").size());
  return run;
}

// Measures the program first and the Ghostscript anchor second, on the same picture. It also
// leaves the printout in *printout for the preview rows, so run() has to call it before them. If
// the first run fails *printout is untouched, and an empty one makes preview_page report "no
// printout".
Row enter_to_last_byte(const std::string& workspace, const std::string& gs, std::string* printout) {
  Row row{"ENTER to the last printer byte, large flag with the example captions, file: printer", "",
          "", "-", "≤ 1 % of the anchor"};
  progress("ENTER to the last printer byte (" + std::to_string(kPrintRuns) + " runs)");
  std::vector<double> times;
  std::vector<double> first_byte_times;
  for (int i = 0; i < kPrintRuns; ++i) {
    std::string why;
    const std::optional<PrintTiming> timing = time_large_flag_print(&why);
    if (!timing) return failed(row, why);
    times.push_back(timing->ms);
    first_byte_times.push_back(timing->first_byte_ms);
    *printout = timing->printout;
  }
  const double measured = median(times);
  row.measured = fixed(measured, 3) + " ms";
  std::string note = "ENTER to the last printer byte: median of " + std::to_string(kPrintRuns) +
                     " runs, each a fresh program, " +
                     with_commas(static_cast<long long>(printout->size())) +
                     " bytes to a file; the first byte came " + fixed(median(first_byte_times), 3) +
                     " ms after ENTER.";
  // Without Ghostscript the program's own time still stands in the table; just the comparison is
  // "n/a", and the exit status is not affected.
  if (gs.empty()) {
    row.anchor = "not installed (Ghostscript)";
    row.met = "n/a";
    notes.push_back(note);
    return row;
  }
  // The anchor is given the very dots the program printed, turned back into an image and placed on
  // a PostScript page at 120 by 72 dpi, so both sides produce the same picture.
  const std::optional<Bitmap> flag = bit_image_of_stream(*printout);
  const std::string page_ps = workspace + "/flag.ps";
  if (!flag || !write_file(page_ps, postscript_page(*flag, 120, 72))) {
    return failed(row, "cannot make the flag's image");
  }
  std::string why;
  const auto anchor = ghostscript_epson(gs, page_ps, workspace + "/flag-gs.prn", &why);
  // A failing anchor does not spoil the program's figure: the row keeps its measured time and is
  // returned without going through failed().
  if (!anchor) {
    row.anchor = "failed: " + why;
    row.met = "n/a";
    notes.push_back(note);
    return row;
  }
  row.anchor = fixed(anchor->ms, 1) + " ms (gs epson)";
  row.ratio = ratio_text(measured, anchor->ms);
  // With an anchor of 200 ms, for example, the program may take up to 2 ms.
  row.met = yes_no(measured <= anchor->ms * 0.01);
  note += " Anchor: gs -sDEVICE=epson -r120x72 on the flag's " + std::to_string(flag->width) + "x" +
          std::to_string(flag->height) +
          " bit image taken from that printout, as a PostScript page of the flag's size; "
          "median of " +
          std::to_string(kGhostscriptRuns) + " runs, " + with_commas(anchor->stream_bytes) +
          " bytes out.";
  notes.push_back(note);
  return row;
}

// --- A long caption line's memory ------------------------------------------------

Row long_caption_line_memory() {
  // This is the N of the goal. Together with the allowance of 16,777,216 bytes the limit is
  // 116,777,216 bytes, which the table's unit of a million bytes would show as 116.8 MB.
  constexpr long long kLine = 100'000'000;
  constexpr long long kAllowance = 16LL << 20;
  Row row{"peak memory printing the large flag with a 100 MB caption line, file: printer", "", "",
          "-", "≤ N + 16 MB"};
  progress("peak memory with a 100 MB caption line");
  const std::string time_program = find_program({"time"});
  if (time_program.empty()) return failed(row, "GNU time not installed");
  Session session;
  // Writes just the beginning of the record: the first field, a comma and the opening quote of the
  // long caption.
  const std::string captions = session.write_file("long.txt", "    ,\"");
  {
    // Opened for appending, so that the beginning written above stays in place.
    std::FILE* out = std::fopen(captions.c_str(), "ab");
    if (out == nullptr) return failed(row, "cannot write the caption file");
    // The long line is written from one block of 1 MiB, so the benchmark does not have to hold 100
    // MB itself.
    const std::string block(1 << 20, 'x');
    for (long long left = kLine; left > 0;) {
      // The last piece is cut to what is left: 95 full blocks make 99,614,720 bytes, and the 96th
      // write adds the remaining 385,280.
      const auto n = static_cast<std::size_t>(std::min<long long>(left, 1 << 20));
      std::fwrite(block.data(), 1, n, out);
      left -= static_cast<long long>(n);
    }
    // Closes the quoted caption and adds six empty fields, which gives the record seven commas, as
    // many as kCaptionFile has.
    std::fputs("\",,,,,,\r\n", out);
    // fclose writes out what is still buffered, so when it fails the file may be shorter than the
    // figure assumes.
    if (std::fclose(out) != 0) return failed(row, "cannot write the caption file");
  }
  const std::string peak_file = session.folder() + "/peak.txt";
  std::string why;
  // GNU time runs the program as its child and reports the peak resident set in kilobytes. The
  // report goes to a file, because on the terminal it would mix with the screens being watched.
  if (!session.start({time_program, "-f", "%M", "-o", peak_file, e2e::kBinary}, &why)) {
    return failed(row, why);
  }
  PtyDriver& d = session.driver();
  if (!e2e::reach_menu(d)) return failed(row, "the menu prompt did not appear");
  d.write("L\r");
  if (!e2e::wait_for_prompt(d, e2e::large_flag_screen(), 20, 48)) {
    return failed(row, "the large flag prompt did not appear");
  }
  d.write("long.txt\r");
  // Printing 100 MB takes far longer than the other runs, hence a limit of its own.
  if (!d.wait_exit(std::chrono::seconds(60))) return failed(row, "the program did not end");
  const std::optional<std::string> peak_text = read_file(peak_file);
  // atoll gives 0 for text that does not begin with a number, and a file that cannot be read is
  // set to 0 as well. Both end in the failure below and not in a peak of zero that would meet the
  // goal.
  const long long peak_kb = peak_text ? std::atoll(peak_text->c_str()) : 0;
  if (peak_kb <= 0) return failed(row, "no peak from GNU time");
  const long long peak = peak_kb * 1024;
  row.measured = fixed(static_cast<double>(peak) / 1e6, 1) + " MB";
  row.anchor = "N = " + fixed(static_cast<double>(kLine) / 1e6, 0) + " MB";
  row.ratio = ratio_text(static_cast<double>(peak), static_cast<double>(kLine));
  row.met = yes_no(peak <= kLine + kAllowance);
  notes.push_back(
      "long caption line: the large flag with a caption file whose first line holds " +
      with_commas(kLine) +
      " bytes, printed to a file; the peak resident set of the program from GNU time's %M.");
  return row;
}

// --- Start to the title screen ----------------------------------------------

Row start_to_title() {
  Row row{"start to the title screen drawn", "", "", "-", "≤ the anchor + 5 ms"};
  progress("start to the title screen (" + std::to_string(kStartRuns) + " runs each)");
  std::vector<double> program_ms;
  std::vector<double> true_ms;
  // The two programs take turns, so a slow spell on the machine falls on both medians and not on
  // one of them.
  for (int i = 0; i < kStartRuns; ++i) {
    {
      Session session;
      std::string why;
      // The clock starts once the session object exists, so setting that up is not counted;
      // opening the pty and starting the process are, for both sides alike.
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
      // The anchor is the cost of starting and ending a process that does nothing. Its time is
      // taken as soon as the end is seen, before wait_exit.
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
  // Both values are in milliseconds, so an anchor of 3 ms allows the program 8 ms.
  row.met = yes_no(measured <= anchor + 5);
  notes.push_back("start to the title: medians of " + std::to_string(kStartRuns) +
                  " spawns each, alternating; the program until \"" + e2e::kAnyKeyRow +
                  "\" stands on row 19, /bin/true until it has ended.");
  return row;
}

// --- Keystroke echo -----------------------------------------------------------

// Types `key`, then `undo`, kEchoPairs times, each time waiting for the cell
// at (row, col) to show `shown` and then a blank; the time from each write to
// its cell's change.
std::optional<std::vector<double>> echo_times(PtyDriver& d, int row, int col,
                                              const std::string& key, const std::string& undo,
                                              const std::string& shown) {
  std::vector<double> times;
  for (int i = 0; i < kEchoPairs; ++i) {
    // The undo is more than tidying up: it blanks the cell again, so that each key has to change
    // it. Without it the next wait would find the old character and return at once with a time
    // near zero.
    for (const auto& [bytes, expected] :
         {std::pair{key, shown}, std::pair{undo, std::string(" ")}}) {
      const auto t0 = Clock::now();
      if (!d.write(bytes)) return std::nullopt;
      // clang before 16 cannot capture a structured binding in a lambda: the
      // lambda captures a plain reference to it.
      const std::string& want = expected;
      // Two seconds without the expected cell give up the whole series, since a lost echo has no
      // time to report.
      if (!d.wait_until([&](const PtyDriver& p) { return p.cell(row, col) == want; }, 2s)) {
        return std::nullopt;
      }
      times.push_back(to_ms(Clock::now() - t0));
    }
  }
  return times;
}

Row keystroke_echo() {
  Row row{"keystroke echo at the menu prompt", "", "", "-", "≤ 2x the anchor"};
  progress("keystroke echo (" + std::to_string(2 * kEchoPairs) + " keys each)");
  Session program;
  std::string why;
  if (!start_at_menu(program, &why)) return failed(row, why);
  // The prompt ends in column 66; the answer is typed from column 67.
  const auto program_times = echo_times(program.driver(), 17, 67, "x", "\x7f", "x");
  if (!program_times) return failed(row, "an echo did not appear");
  // The program is ended before cat is started, so the two do not compete for the CPU while being
  // timed.
  program.driver().write("\r");
  program.driver().wait_exit();

  Session cat;
  // stty turns off the terminal's own echo, so the cell changes because cat answered and not
  // because the kernel did. The R is printed once that is in force and tells the benchmark when to
  // begin; exec then puts cat in place of the shell.
  if (!cat.start({"/bin/sh", "-c", "stty raw -echo && printf R && exec cat"}, &why)) {
    return failed(row, why);
  }
  if (!cat.driver().wait_for_text(1, 1, "R")) return failed(row, "cat did not start");
  // cat sends back what it reads: a character, then BS blank BS to wipe it.
  const auto cat_times = echo_times(cat.driver(), 1, 2, "x", "\b \b", "x");
  if (!cat_times) return failed(row, "cat's echo did not appear");

  const double measured = median(*program_times);
  // This is about what a round trip through the pty and the emulated screen costs with next to no
  // work in between, which makes it the yardstick for the program's own share.
  const double anchor = median(*cat_times);
  row.measured = fixed(measured * 1000, 0) + " µs";
  row.anchor = fixed(anchor * 1000, 0) + " µs (raw cat)";
  row.ratio = ratio_text(measured, anchor);
  row.met = yes_no(measured <= 2 * anchor);
  notes.push_back("keystroke echo: medians of " + std::to_string(2 * kEchoPairs) +
                  " keys, from the write to the pty until the cell changed on the emulated "
                  "screen: for the program x and Backspace at the menu prompt, for cat (stty raw "
                  "-echo) x and BS blank BS.");
  return row;
}

// --- The terminal: bytes, write calls and time to the menu prompt ------------

constexpr int kEchoedKeys = 6;
// A serial line commonly sends ten bits for each byte, a start bit, eight data bits and a stop
// bit, so 9600 bits a second carry 960 bytes.
constexpr double kSlowTerminalBytesPerSecond = 960;  // 9600 baud

// Asks for the complete screen text and for the cursor to be visible at the place of the answer. A
// half-drawn screen, or a finished one whose cursor is still on its way, therefore does not end a
// timing or a byte count too early.
bool at_menu_prompt(const PtyDriver& p) {
  return p.screen_text() == e2e::menu_screen() && p.cursor_row() == 17 && p.cursor_col() == 67 &&
         p.cursor_visible();
}

// One drawer of the two screens: the program, or the ncurses anchor.
struct TerminalFigures {
  long long bytes_to_menu = 0;
  long long write_calls = -1;  // -1: strace is not installed
  // The average over kEchoedKeys keys, counted in bytes received by the terminal.
  double bytes_per_key = 0;
  double slow_seconds = 0;
};

// From the start to the menu prompt: the title, one key, the description
// screen and the prompt.
bool title_key_menu(PtyDriver& d) {
  // The order of the three matters: the key is sent once the title stands, and the menu is waited
  // for once the key is written. The first step that fails skips the rest.
  if (!e2e::wait_for_title(d) || !d.write(" ") || !d.wait_until(at_menu_prompt)) return false;
  d.pump(50ms);  // anything still on its way
  return true;
}

// Takes the figures in separate runs of the same command, so that strace's slowing and the
// throttled reading do not disturb the byte counts. The program and the ncurses anchor both go
// through here, which keeps their figures comparable. nullopt means that one of the runs failed,
// with the reason in *why.
std::optional<TerminalFigures> terminal_figures(const std::vector<std::string>& argv,
                                                const std::string& strace, std::string* why) {
  TerminalFigures figures;
  {
    Session session;
    if (!session.start(argv, why)) return std::nullopt;
    PtyDriver& d = session.driver();
    if (!title_key_menu(d)) {
      *why = "the menu prompt did not appear";
      return std::nullopt;
    }
    // title_key_menu has already waited for late output, so the log's size now covers everything
    // up to the prompt.
    figures.bytes_to_menu = static_cast<long long>(d.output_log().size());
    // Keys typed at the end of the prompt, each waited for on the screen.
    const std::size_t before_keys = d.output_log().size();
    for (int i = 0; i < kEchoedKeys; ++i) {
      const std::string key(1, static_cast<char>('a' + i));
      // Waits for the character and for the cursor behind it: the first key has to stand in column
      // 67 with the cursor in column 68, the second in 68 with the cursor in 69. Bytes that move
      // the cursor are thus counted with their key.
      if (!d.write(key) || !d.wait_until([&](const PtyDriver& p) {
            return p.cell(17, 67 + i) == key && p.cursor_col() == 68 + i;
          })) {
        *why = "a key was not echoed";
        return std::nullopt;
      }
    }
    d.pump(50ms);
    // The count from before the typing is taken off, so 30 new bytes for the six keys, for
    // example, give 5.0 bytes a key.
    figures.bytes_per_key = static_cast<double>(d.output_log().size() - before_keys) / kEchoedKeys;
    d.write("\r");
    d.wait_exit();
  }
  // With an empty path write_calls stays at -1, which measure_terminal_rows takes to mean that
  // strace is not installed.
  if (!strace.empty()) {
    Session session;
    const std::string log = session.folder() + "/trace.log";
    // Here the calls are picked by descriptor number and not by path, so -y is left out and a line
    // reads write(1, directly after the process id.
    std::vector<std::string> traced = {strace, "-f", "-qq", "-e", "trace=write,writev", "-o", log};
    traced.insert(traced.end(), argv.begin(), argv.end());
    if (!session.start(traced, why)) return std::nullopt;
    PtyDriver& d = session.driver();
    if (!title_key_menu(d)) {
      *why = "the menu prompt did not appear under strace";
      return std::nullopt;
    }
    d.pump(100ms);
    const std::regex on_terminal(R"(^\d+\s+writev?\(1,)");
    // The log is read while the program still waits at the prompt. Calls it makes after the ENTER
    // below, on its way out, are therefore not in the count.
    std::istringstream lines(read_file(log).value_or(""));
    // Moves the count from "not measured" to a real zero before the lines are added up.
    figures.write_calls = 0;
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_search(line, on_terminal)) ++figures.write_calls;
    }
    d.write("\r");
    d.wait_exit();
  }
  {
    // A terminal that takes 960 bytes a second: the pty is read no faster.
    Session session;
    const auto t0 = Clock::now();
    if (!session.start(argv, why)) return std::nullopt;
    PtyDriver& d = session.driver();
    bool key_sent = false;
    for (;;) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      // The allowance is a total since the start, not an amount for each round: after 0.5 s it is
      // 480 bytes, and if 400 have been read by then, 80 more may be taken. A round that comes
      // late is made up for in the next one.
      const auto allowed = static_cast<std::size_t>(elapsed * kSlowTerminalBytesPerSecond);
      if (allowed > d.output_log().size()) d.pump_to(allowed, 0ms);
      // The key goes out once the title's last row is complete on the slow terminal. key_sent
      // takes the result of the write, so a write that failed is tried again in the next round.
      if (!key_sent && d.row_text(19) == e2e::kAnyKeyRow) key_sent = d.write(" ");
      if (key_sent && at_menu_prompt(d)) {
        figures.slow_seconds = elapsed;
        break;
      }
      // In 30 s the terminal could have taken 28,800 bytes, far more than the goal of 2,300 for
      // the two screens, so waiting longer would not help.
      if (elapsed > 30) {
        *why = "the menu prompt did not appear at 960 bytes a second";
        return std::nullopt;
      }
      // In 5 ms the allowance grows by about 5 bytes, so short sleeps keep the reading even
      // without a spinning loop.
      std::this_thread::sleep_for(5ms);  // the next bytes' turn
    }
    d.pump(100ms);
    d.write("\r");
    d.wait_exit();
  }
  return figures;
}

// Draws the same two screens with the program and with the ncurses anchor and makes four rows from
// the two sets of figures. The anchor needs the screens as files, so they are written out before
// it is started.
std::vector<Row> measure_terminal_rows(const std::string& workspace) {
  Row bytes_row{"terminal bytes from start to the menu prompt (title, key, description, prompt)",
                "", "", "-", "≤ 2,300 and ≤ the anchor"};
  Row calls_row{"write calls to the terminal for the same", "", "", "-", "one per wait (3)"};
  Row key_row{"terminal bytes per key typed at the end of the menu prompt", "", "", "-", "≤ 8"};
  Row slow_row{"time to the menu prompt on a terminal read at 960 bytes a second", "", "", "-",
               "≤ 2.5 s"};
  progress("terminal bytes, write calls and a 960 bytes/s terminal (program and ncurses)");
  const std::vector<Row*> rows = {&bytes_row, &calls_row, &key_row, &slow_row};
  // The four rows come from the same runs, so a failure in one of those leaves none of them with a
  // figure. A failing anchor counts here too, unlike with the Ghostscript rows.
  auto all_failed = [&](const std::string& why) {
    std::vector<Row> out;
    for (Row* row : rows) out.push_back(failed(*row, why));
    return out;
  };
  // The two screens as the program draws them, for the anchor to draw alike.
  std::string title;
  {
    Session session;
    std::string why;
    if (!session.start({e2e::kBinary}, &why)) return all_failed(why);
    if (!e2e::wait_for_title(session.driver())) return all_failed("no title screen");
    session.driver().pump(50ms);
    // The title is taken from the running program, while the menu comes from e2e::menu_screen(),
    // the same text that at_menu_prompt compares the screen with.
    title = session.driver().screen_text();
  }
  const std::string title_file = workspace + "/title.txt";
  const std::string menu_file = workspace + "/menu.txt";
  if (!write_file(title_file, title + "\n") || !write_file(menu_file, e2e::menu_screen() + "\n")) {
    return all_failed("cannot write the screens for the anchor");
  }
  const std::string strace = find_program({"strace"});
  std::string why;
  const auto program = terminal_figures({e2e::kBinary}, strace, &why);
  if (!program) return all_failed(why);
  const auto anchor =
      terminal_figures({kNcursesAnchor, title_file, menu_file, "17", "67"}, strace, &why);
  if (!anchor) return all_failed("anchor: " + why);

  bytes_row.measured = with_commas(program->bytes_to_menu);
  bytes_row.anchor = with_commas(anchor->bytes_to_menu) + " (ncurses)";
  bytes_row.ratio = ratio_text(static_cast<double>(program->bytes_to_menu),
                               static_cast<double>(anchor->bytes_to_menu));
  bytes_row.met =
      yes_no(program->bytes_to_menu <= 2300 && program->bytes_to_menu <= anchor->bytes_to_menu);
  // Program and anchor were given the same strace path, so a count of -1 for one means the same
  // for the other, and testing one is enough.
  if (program->write_calls < 0) {
    calls_row.measured = calls_row.anchor = "not installed (strace)";
    calls_row.met = "n/a";
  } else {
    calls_row.measured = std::to_string(program->write_calls);
    calls_row.anchor = std::to_string(anchor->write_calls) + " (ncurses)";
    calls_row.ratio = ratio_text(static_cast<double>(program->write_calls),
                                 static_cast<double>(anchor->write_calls));
    // Waits up to the menu prompt: the title's key, the prompt's key.
    calls_row.met = yes_no(program->write_calls <= 3);
  }
  key_row.measured = fixed(program->bytes_per_key, 1);
  key_row.anchor = fixed(anchor->bytes_per_key, 1) + " (ncurses)";
  key_row.ratio = ratio_text(program->bytes_per_key, anchor->bytes_per_key);
  key_row.met = yes_no(program->bytes_per_key <= 8);
  slow_row.measured = fixed(program->slow_seconds, 2) + " s";
  slow_row.anchor = fixed(anchor->slow_seconds, 2) + " s (ncurses)";
  slow_row.ratio = ratio_text(program->slow_seconds, anchor->slow_seconds);
  slow_row.met = yes_no(program->slow_seconds <= 2.5);
  notes.push_back(
      "terminal figures: TERM=xterm-256color on an 80x25 pty; bytes as the terminal received "
      "them (the pty's output processing included), from the start until the menu prompt stands "
      "with the cursor at row 17, column 67, one key typed at the title; write calls: strace -f "
      "-e trace=write,writev, the calls on descriptor 1 for the same; bytes per key: " +
      std::to_string(kEchoedKeys) +
      " keys typed one at a time at the end of the prompt, each waited for on the screen; 960 "
      "bytes a second: the pty read no faster than that from the start, the key typed once the "
      "title's last row stands. Anchor: an ncurses program (initscr, mvaddstr row by row, "
      "refresh, getch, erase, addch) drawing the same two screens and echoing the keys.");
  return {bytes_row, calls_row, key_row, slow_row};
}

// An exception from the terminal measurements costs just these four rows. The table then appears
// without them, the other figures are still taken, and the exit status reports the failure.
std::vector<Row> terminal_rows(const std::string& workspace) {
  try {
    return measure_terminal_rows(workspace);
  } catch (const std::exception& e) {
    measurement_failed = true;
    std::cerr << "bench: the terminal figures failed: " << e.what() << std::endl;
    return {};
  }
}

// --- Preview ------------------------------------------------------------------

std::vector<Row> preview_page(const std::string& workspace, const std::string& gs,
                              const std::string& printout) {
  Row time_row{"preview of the large flag's page at 360 dpi: wall time", "", "", "-", "≤ 150 ms"};
  Row memory_row{"preview of the large flag's page at 360 dpi: peak memory", "", "", "-",
                 "≤ 40 MB"};
  progress("preview (" + std::to_string(kPreviewRuns) + " runs)");
  const std::string preview = preview_binary();
  // Checked before any run, so that a preview that was not built is named as such in the table and
  // not as a child that failed.
  if (access(preview.c_str(), X_OK) != 0) {
    // The rows do not go through failed(), to keep the plain wording, so the flag is set by hand.
    // Their met field still has its default "no".
    time_row.measured = memory_row.measured = "not built (kestravo-preview)";
    measurement_failed = true;
    return {time_row, memory_row};
  }
  if (printout.empty()) {
    return {failed(time_row, "no printout"), failed(memory_row, "no printout")};
  }
  const std::string printout_path = workspace + "/large-flag.prn";
  const std::string picture = workspace + "/page.png";
  write_file(printout_path, printout);
  std::vector<double> times;
  long peak_kb = 0;
  for (int i = 0; i < kPreviewRuns; ++i) {
    const ChildRun child =
        run_child({preview, "--page", "letter", "--dpi", "360", printout_path, picture});
    if (!child.ok) return {failed(time_row, child.problem), failed(memory_row, child.problem)};
    times.push_back(child.wall_ms);
    // The largest peak of the runs is the one judged against the goal, next to the median of their
    // times.
    peak_kb = std::max(peak_kb, child.peak_rss_kb);
  }
  const double measured_ms = median(times);
  // The peak is in kilobytes of 1024 bytes, so a megabyte here is 1024 of those.
  const double measured_mb = static_cast<double>(peak_kb) / 1024.0;
  time_row.measured = fixed(measured_ms, 1) + " ms";
  memory_row.measured = fixed(measured_mb, 1) + " MB";
  time_row.met = yes_no(measured_ms <= 150);
  memory_row.met = yes_no(measured_mb <= 40);
  std::string note =
      "preview: kestravo-preview --page letter --dpi 360 on the large flag's "
      "printout with the example captions, the whole process: median wall time of " +
      std::to_string(kPreviewRuns) + " runs, the largest maximum resident set size (wait4).";

  if (gs.empty()) {
    time_row.anchor = memory_row.anchor = "not installed (Ghostscript)";
    notes.push_back(note);
    return {time_row, memory_row};
  }
  // The page the preview drew, given to Ghostscript to make an ESC/P stream of.
  const std::string page_png = workspace + "/page-1.png";
  // The preview was given page.png as its output name, and its first page is read back from
  // page-1.png.
  const std::optional<Bitmap> page = read_png(page_png);
  const std::string page_ps = workspace + "/page.ps";
  // Filled in beforehand, because reading the picture and writing the page report no reason of
  // their own. If Ghostscript is reached and fails, its reason replaces this text.
  std::string why = "cannot read " + page_png;
  std::optional<GhostscriptRun> anchor;
  if (page && write_file(page_ps, postscript_page(*page, 360, 360))) {
    anchor = ghostscript_epson(gs, page_ps, workspace + "/page-gs.prn", &why);
  }
  if (!anchor) {
    time_row.anchor = memory_row.anchor = "failed: " + why;
    notes.push_back(note);
    return {time_row, memory_row};
  }
  const double anchor_mb = static_cast<double>(anchor->peak_rss_kb) / 1024.0;
  time_row.anchor = fixed(anchor->ms, 1) + " ms (gs epson)";
  memory_row.anchor = fixed(anchor_mb, 1) + " MB (gs epson)";
  time_row.ratio = ratio_text(measured_ms, anchor->ms);
  memory_row.ratio = ratio_text(measured_mb, anchor_mb);
  note += " Anchor: gs -sDEVICE=epson -r120x72 on that page's " + std::to_string(page->width) +
          "x" + std::to_string(page->height) + " picture as a 360 dpi PostScript page, median of " +
          std::to_string(kGhostscriptRuns) + " runs.";
  notes.push_back(note);
  return {time_row, memory_row};
}

// --- Preview against Ghostscript's own rendering -------------------------------

// Pages of the benchmark's own, each given to a Ghostscript 9-pin device to
// make a stream: a test page (text, rules, a disc), a full black page, grey
// wedges (halftoned, the densest dot patterns) and, for the colour device,
// bars in its colours.
struct GhostscriptPage {
  // The name appears in the notes, next to the device that made the stream.
  const char* name;
  const char* postscript;
  // True for a page that needs a colour device; the devices without colour skip it.
  bool colour;
};
const GhostscriptPage kGhostscriptPages[] = {
    {"test page",
     "%!\n/Helvetica findfont 18 scalefont setfont\n"
     "0 1 20 { /i exch def 72 720 i 30 mul sub moveto (Test page line ) show i 4 string cvs show } for\n"
     "4 setlinewidth 72 80 moveto 540 80 lineto stroke 300 300 120 0 360 arc fill showpage\n",
     false},
    {"full black page", "%!\n0 0 612 792 rectfill showpage\n", false},
    {"grey wedges",
     "%!\n0 1 9 { /i exch def i 10 div setgray 36 i 72 mul add 36 72 720 rectfill } for showpage\n",
     false},
    {"colour bars",
     "%!\n[[0 0 0] [1 0 1] [0 1 1] [0 0 1] [1 1 0] [1 0 0] [0 1 0]]\n"
     "0 exch { aload pop setrgbcolor dup 80 mul 36 add 72 72 648 rectfill 1 add } forall pop "
     "showpage\n",
     true},
};
// The name and the resolution are passed to Ghostscript as they stand, behind -sDEVICE= and -r.
struct GhostscriptDevice {
  const char* name;
  const char* resolution;
  bool colour;
};
// Each device at its densest 9-pin resolution.
const GhostscriptDevice kGhostscriptDevices[] = {
    {"epson", "240x72", false},  {"eps9high", "240x216", false}, {"eps9mid", "240x216", false},
    {"ibmpro", "240x72", false}, {"okiibm", "240x72", false},    {"epsonc", "240x72", true},
};

// The median wall time of `runs` runs of a command; nullopt when one fails.
std::optional<double> median_ms(const std::vector<std::string>& argv, int runs, std::string* why) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const ChildRun child = run_child(argv);
    if (!child.ok) {
      *why = child.problem;
      // The reason is that of the first run that failed; the remaining runs are not made.
      return std::nullopt;
    }
    times.push_back(child.wall_ms);
  }
  return median(times);
}

// Builds the command without running it, so that median_ms can time it like any other.
std::vector<std::string> ghostscript_png(const std::string& gs, const std::string& page,
                                         const std::string& out) {
  return {gs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pngmono", "-r360",
          "-sOutputFile=" + out, page};
}

Row preview_against_ghostscript(const std::string& workspace, const std::string& gs,
                                const std::string& printout) {
  Row row{"preview at 360 dpi against Ghostscript's pngmono at 360 dpi, the large flag's page", "",
          "", "-", "≤ 0.5 of the anchor, the flag and every Ghostscript page"};
  progress("preview against Ghostscript's pngmono (" + std::to_string(kPreviewRuns) + " runs each)");
  const std::string preview = preview_binary();
  if (access(preview.c_str(), X_OK) != 0) return failed(row, "not built (kestravo-preview)");
  if (gs.empty()) {
    row.anchor = "not installed (Ghostscript)";
    // There is nothing to compare with, so the row ends as "n/a" before any preview is timed, and
    // the exit status stays as it is.
    row.met = "n/a";
    return row;
  }
  const std::optional<Bitmap> flag = bit_image_of_stream(printout);
  const std::string flag_ps = workspace + "/flag-page.ps";
  const std::string flag_prn = workspace + "/flag-page.prn";
  // Two forms of the same flag: the dots as a PostScript page for Ghostscript and the printer
  // stream itself for the preview.
  if (!flag || !write_file(flag_ps, postscript_page(*flag, 120, 72)) ||
      !write_file(flag_prn, printout)) {
    return failed(row, "cannot make the flag's page");
  }
  std::string why;
  const std::string picture = workspace + "/preview.png";
  const auto tool_ms = median_ms({preview, "--dpi", "360", flag_prn, picture}, kPreviewRuns, &why);
  const auto gs_ms =
      median_ms(ghostscript_png(gs, flag_ps, workspace + "/gs.png"), kPreviewRuns, &why);
  // Both commands have run by now and share one reason, so when both fail the text is that of the
  // second.
  if (!tool_ms || !gs_ms) return failed(row, why);
  row.measured = fixed(*tool_ms, 1) + " ms";
  row.anchor = fixed(*gs_ms, 1) + " ms (gs pngmono -r360)";
  row.ratio = ratio_text(*tool_ms, *gs_ms);
  // Starts with the flag's own result; the pages below can turn it to false but not back to true.
  bool met = *tool_ms <= 0.5 * *gs_ms;

  // The same for Ghostscript's own streams of the benchmark's pages.
  std::string pages;
  double worst = 0;
  for (const GhostscriptPage& page : kGhostscriptPages) {
    const std::string page_ps = workspace + "/gs-page.ps";
    if (!write_file(page_ps, page.postscript)) return failed(row, "cannot write a page");
    // Ghostscript's time for a page does not depend on the device that later makes the stream, so
    // it is measured once a page and used for each device.
    const auto anchor_ms =
        median_ms(ghostscript_png(gs, page_ps, workspace + "/gs.png"), kPreviewRuns, &why);
    if (!anchor_ms) return failed(row, why);
    for (const GhostscriptDevice& device : kGhostscriptDevices) {
      // The three pages without colour go to all six devices and the colour bars to epsonc alone,
      // which makes 19 streams, each drawn kPreviewRuns times.
      if (page.colour && !device.colour) continue;
      const std::string stream = workspace + "/gs-page.prn";
      // Making the stream is preparation and is not timed. Each pair overwrites the same file, so
      // the preview has to be timed before the next stream is made.
      const ChildRun made = run_child({gs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER",
                                       std::string("-sDEVICE=") + device.name,
                                       std::string("-r") + device.resolution,
                                       "-sOutputFile=" + stream, page_ps});
      if (!made.ok) return failed(row, made.problem);
      const auto page_ms = median_ms({preview, "--page", "letter", "--dpi", "360", stream, picture},
                                     kPreviewRuns, &why);
      if (!page_ms) return failed(row, why);
      const double ratio = *page_ms / *anchor_ms;
      worst = std::max(worst, ratio);
      // One page above 0.5 is enough to miss the goal: 40 ms against 100 ms passes with 0.4, 60 ms
      // does not.
      met = met && ratio <= 0.5;
      pages += std::string(pages.empty() ? "" : "; ") + page.name + " by " + device.name + " " +
               device.resolution + " " + fixed(*page_ms, 1) + "/" + fixed(*anchor_ms, 1) + " ms = " +
               ratio_text(*page_ms, *anchor_ms);
    }
  }
  row.met = yes_no(met);
  notes.push_back(
      "preview against Ghostscript: the main figure is kestravo-preview --dpi 360 on the large "
      "flag's printout (the strip) against gs -sDEVICE=pngmono -r360 on that page's bit image as "
      "PostScript; then each page of the benchmark's own (a test page, a full black page, grey "
      "wedges, colour bars) made into a stream by a Ghostscript 9-pin device and drawn by "
      "kestravo-preview --page letter --dpi 360, against pngmono -r360 of the same page; medians "
      "of " +
      std::to_string(kPreviewRuns) + " runs, wall time. Tool/Ghostscript per page: " + pages +
      ". Worst " + fixed(worst, 2) + ".");
  return row;
}

// --- The table ------------------------------------------------------------------

std::string machine() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::string model = "unknown CPU";
  std::istringstream cpuinfo(read_file("/proc/cpuinfo").value_or(""));
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // rfind with a start position of 0 can match just at the beginning of the line, so this is a
    // test for a prefix. A system whose cpuinfo has no such line keeps "unknown CPU".
    if (line.rfind("model name", 0) == 0) {
      // Skips the colon and the blank behind it. The first processor's entry is enough, so the
      // loop stops there.
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname system{};
  uname(&system);
  // Other work on the machine shows in every timing; the load says how much.
  std::istringstream loadavg(read_file("/proc/loadavg").value_or("?"));
  std::string load;
  // Takes the first field, the average over the last minute. A file that cannot be read leaves the
  // "?" put in its place.
  loadavg >> load;
  return std::to_string(cores) + " cores, " + model + " (/proc/cpuinfo), " + system.sysname + " " +
         system.release + "; load average " + load + " at the start";
}

// Takes the figures one after another, so that they do not load the machine for each other, and
// prints when the last is done.
int run() {
  const auto start = Clock::now();
  // Asked before the first measurement, so that the load average shows other work on the machine
  // and not the benchmark's own.
  const std::string machine_text = machine();
  Session workspace;  // a folder for the anchors' files; runs no program
  const std::string gs = find_program({"gs"});
  std::vector<Row> rows;
  std::string printout;
  rows.push_back(idle_cpu_share());
  rows.push_back(printer_write_calls());
  // Fills printout, which the preview rows further down read, so it has to stay ahead of them.
  rows.push_back(enter_to_last_byte(workspace.folder(), gs, &printout));
  rows.push_back(long_caption_line_memory());
  rows.push_back(start_to_title());
  rows.push_back(keystroke_echo());
  for (Row& row : terminal_rows(workspace.folder())) rows.push_back(row);
  for (Row& row : preview_page(workspace.folder(), gs, printout)) rows.push_back(row);
  rows.push_back(preview_against_ghostscript(workspace.folder(), gs, printout));

  std::cout << "Machine: " << machine_text << "\n\n";
  std::cout << "| figure | measured | anchor | ratio | goal | met |\n";
  std::cout << "|---|---|---|---|---|---|\n";
  // The cells go out exactly as they are, so a row's text, a failure reason included, must not
  // hold a vertical bar or a line break, or the table's columns would shift.
  for (const Row& r : rows) {
    std::cout << "| " << r.figure << " | " << r.measured << " | " << r.anchor << " | " << r.ratio
              << " | " << r.goal << " | " << r.met << " |\n";
  }
  std::cout << "\n";
  for (const std::string& note : notes) std::cout << "- " << note << "\n";
  std::cout << "- Ratio: measured / anchor. Whole run: "
            << fixed(std::chrono::duration<double>(Clock::now() - start).count(), 1) << " s.\n";
  return measurement_failed ? 1 : 0;
}

}  // namespace
}  // namespace kestravo::bench

int main() {
  return kestravo::bench::run();
}
