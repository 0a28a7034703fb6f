// Peak memory printing the large flag with a 100 MB caption line: the line
// is held once, so the peak stays within its size and 16 MB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "figures.h"
#include "processes.h"
#include "screens.h"

namespace kestravo::bench {

using e2e::PtyDriver;

Row long_caption_line_memory() {
  constexpr long long kLine = 100'000'000;
  constexpr long long kAllowance = 16LL << 20;
  Row row{"peak memory printing the large flag with a 100 MB caption line, file: printer", "", "",
          "-", "≤ N + 16 MB"};
  progress("peak memory with a 100 MB caption line");
  const std::string time_program = find_program({"time"});
  if (time_program.empty()) return failed(row, "GNU time not installed");
  Session session;
  const std::string captions = session.write_file("long.txt", "    ,\"");
  {
    std::FILE* out = std::fopen(captions.c_str(), "ab");
    if (out == nullptr) return failed(row, "cannot write the caption file");
    const std::string block(1 << 20, 'x');
    for (long long left = kLine; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<long long>(left, 1 << 20));
      std::fwrite(block.data(), 1, n, out);
      left -= static_cast<long long>(n);
    }
    std::fputs("\",,,,,,\r\n", out);
    if (std::fclose(out) != 0) return failed(row, "cannot write the caption file");
  }
  const std::string peak_file = session.folder() + "/peak.txt";
  std::string why;
  if (!session.start({time_program, "-f", "%M", "-o", peak_file, e2e::kBinary}, &why)) {
    return failed(row, why);
  }
  PtyDriver& d = session.driver();
  if (!reach_large_flag_prompt(d, &why)) return failed(row, why);
  d.write("long.txt\r");
  if (!d.wait_exit(std::chrono::seconds(60))) return failed(row, "the program did not end");
  const std::optional<std::string> peak_text = read_file(peak_file);
  const long long peak_kb = peak_text ? std::atoll(peak_text->c_str()) : 0;
  if (peak_kb <= 0) return failed(row, "no peak from GNU time");
  const long long peak = peak_kb * 1024;
  row.measured = fixed(static_cast<double>(peak) / 1e6, 1) + " MB";
  row.anchor = "N = " + fixed(static_cast<double>(kLine) / 1e6, 0) + " MB";
  row.ratio = ratio_text(static_cast<double>(peak), static_cast<double>(kLine));
  row.met = yes_no(peak <= kLine + kAllowance);
  add_note(
      "long caption line: the large flag with a caption file whose first line holds " +
      with_commas(kLine) +
      " bytes, printed to a file; the peak resident set of the program from GNU time's %M.");
  return row;
}

}  // namespace kestravo::bench
