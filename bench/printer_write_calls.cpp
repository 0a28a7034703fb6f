// The write calls the program makes to the printer for the large flag,
// counted by strace.
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "figures.h"
#include "processes.h"
#include "screens.h"

namespace kestravo::bench {
namespace {

using namespace std::chrono_literals;
using e2e::PtyDriver;

}  // namespace

Row printer_write_calls() {
  Row row{"write calls to the printer, large flag", "", "", "-", "≤ 90"};
  progress("write calls to the printer (strace)");
  const std::string strace = find_program({"strace"});
  if (strace.empty()) return failed(row, "strace not installed");
  Session session;
  // The trace lies in the session's own folder, so it has to be read while the session still
  // exists.
  const std::string log = session.folder() + "/trace.log";
  // The -y option prints the path behind each descriptor, which the pattern below needs to tell
  // the printer from the terminal. With -o the trace goes to the log and stays out of the pty's
  // output.
  std::string why;
  if (!session.start({strace, "-f", "-qq", "-y", "-e", "trace=write,writev,pwrite64,pwritev", "-o",
                      log, e2e::kBinary},
                     &why)) {
    return failed(row, why);
  }
  PtyDriver& d = session.driver();
  if (!reach_large_flag_prompt(d, &why)) return failed(row, why);
  d.write("\r");  // no caption file
  // Both files are read only after the exit, when the trace and the printout are complete.
  if (!d.wait_exit()) return failed(row, "the program did not end");

  const std::optional<std::string> trace = read_file(log);
  const std::optional<std::string> printed = read_file(session.printer_path());
  if (!trace || !printed) return failed(row, "no trace or no printout");
  // "PID  write(4</tmp/.../out.prn>, ..." : calls on the printer file's descriptor.
  const std::regex on_printer(
      "^\\d+\\s+(write|writev|pwrite64|pwritev)\\(\\d+<" +
      std::regex_replace(session.printer_path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      ">");
  std::istringstream lines(*trace);
  std::string line;
  long long calls = 0;
  while (std::getline(lines, line)) {
    // A line such as "812 write(4</tmp/x/out.prn>, ..." counts, one for descriptor 1 on the
    // terminal does not. The path is escaped in the pattern, so its dots match only dots.
    if (std::regex_search(line, on_printer)) ++calls;
  }
  const auto bytes = static_cast<long long>(printed->size());
  row.measured = std::to_string(calls);
  // Writing byte by byte would take as many calls as the printout has bytes, so 80 calls for
  // 16,000 bytes are a ratio of 0.005.
  row.anchor = with_commas(bytes) + " (one call a byte)";
  row.ratio = ratio_text(static_cast<double>(calls), static_cast<double>(bytes));
  // Zero calls do not meet the target: a trace in which nothing matched would otherwise pass as
  // the best result.
  row.met = yes_no(calls > 0 && calls <= 90);
  add_note(
      "write calls: strace -f -y -e trace=write,writev,pwrite64,pwritev on the "
      "program, calls on the descriptor of the file: printer; the large flag "
      "without a caption file, " +
      with_commas(bytes) + " bytes.");
  return row;
}

}  // namespace kestravo::bench
