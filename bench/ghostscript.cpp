/*
 * Times Ghostscript by starting it as a new child process several times over the same page, and
 * gives up at the first run that fails, dropping the times gathered so far.
 */
#include "ghostscript.h"

#include <algorithm>
#include <vector>

#include "processes.h"

namespace kestravo::bench {

std::optional<GhostscriptRun> ghostscript_epson(const std::string& gs, const std::string& page_ps,
                                                const std::string& stream_path, std::string* why) {
  std::vector<double> times;
  GhostscriptRun run;
  for (int i = 0; i < kGhostscriptRuns; ++i) {
    const ChildRun child = run_child({gs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=epson",
                                      "-r120x72", "-sOutputFile=" + stream_path, page_ps});
    if (!child.ok) {
      *why = child.problem;
      return std::nullopt;
    }
    times.push_back(child.wall_ms);
    run.peak_rss_kb = std::max(run.peak_rss_kb, child.peak_rss_kb);
  }
  run.ms = median(times);
  // Each run is given the same output path, so this is the size found there after the last one; an
  // unreadable file counts as 0 bytes.
  run.stream_bytes = static_cast<long long>(read_file(stream_path).value_or("").size());
  return run;
}

}  // namespace kestravo::bench
