// The preview of the large flag's page: wall time and peak memory, beside
// Ghostscript's epson device on that page's picture.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "figures.h"
#include "ghostscript.h"
#include "page_image.h"
#include "processes.h"

namespace kestravo::bench {
namespace {

using namespace std::chrono_literals;
using e2e::PtyDriver;

// An odd count makes the median one of the measured runs: of five sorted times it is the third,
// never a mean of two.
constexpr int kPreviewRuns = 5;

}  // namespace

std::vector<Row> preview_page(const std::string& workspace, const std::string& gs,
                              const std::string& printout) {
  Row time_row{"preview of the large flag's page at 360 dpi: wall time", "", "", "-", "≤ 150 ms"};
  Row memory_row{"preview of the large flag's page at 360 dpi: peak memory", "", "", "-",
                 "≤ 40 MB"};
  progress("preview (" + std::to_string(kPreviewRuns) + " runs)");
  const std::string preview = preview_binary();
  // This branch fills the measured column by hand and calls mark_failed() itself, so both rows
  // still come back with their targets in place.
  if (access(preview.c_str(), X_OK) != 0) {
    time_row.measured = memory_row.measured = "not built (kestravo-preview)";
    mark_failed();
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
    // One failed run gives up both rows, so the median below is always taken over exactly
    // kPreviewRuns times.
    if (!child.ok) return {failed(time_row, child.problem), failed(memory_row, child.problem)};
    times.push_back(child.wall_ms);
    // Memory keeps the worst run while time takes the median, so one run with a high peak decides
    // the memory row.
    peak_kb = std::max(peak_kb, child.peak_rss_kb);
  }
  const double measured_ms = median(times);
  // Linux gives the maximum resident set size in kilobytes, so 30,720 becomes 30 MB and the 40 MB
  // limit stands for 40,960.
  const double measured_mb = static_cast<double>(peak_kb) / 1024.0;
  time_row.measured = fixed(measured_ms, 1) + " ms";
  memory_row.measured = fixed(measured_mb, 1) + " MB";
  // The limits are tested on the unrounded figures: 150.04 ms does not meet 150, whatever the
  // single printed decimal shows.
  time_row.met = yes_no(measured_ms <= 150);
  memory_row.met = yes_no(measured_mb <= 40);
  std::string note =
      "preview: kestravo-preview --page letter --dpi 360 on the large flag's "
      "printout with the example captions, the whole process: median wall time of " +
      std::to_string(kPreviewRuns) + " runs, the largest maximum resident set size (wait4).";

  // The measured and met columns are already filled, so from here on a missing or failing
  // Ghostscript costs only the anchor and ratio columns.
  if (gs.empty()) {
    time_row.anchor = memory_row.anchor = "not installed (Ghostscript)";
    add_note(note);
    return {time_row, memory_row};
  }
  // The page the preview drew, given to Ghostscript to make an ESC/P stream of.
  const std::string page_png = workspace + "/page-1.png";
  // The name differs from the page.png handed to the preview: page-1.png has to be in the
  // workspace by now, or the anchor is reported as failed.
  const std::optional<Bitmap> page = read_png(page_png);
  const std::string page_ps = workspace + "/page.ps";
  std::string why = "cannot read " + page_png;
  std::optional<GhostscriptRun> anchor;
  if (page && write_file(page_ps, postscript_page(*page, 360, 360))) {
    anchor = ghostscript_epson(gs, page_ps, workspace + "/page-gs.prn", &why);
  }
  if (!anchor) {
    time_row.anchor = memory_row.anchor = "failed: " + why;
    add_note(note);
    return {time_row, memory_row};
  }
  const double anchor_mb = static_cast<double>(anchor->peak_rss_kb) / 1024.0;
  time_row.anchor = fixed(anchor->ms, 1) + " ms (gs epson)";
  memory_row.anchor = fixed(anchor_mb, 1) + " MB (gs epson)";
  // Both ratios put the preview first, so a value below one means that it took less time or memory
  // than Ghostscript.
  time_row.ratio = ratio_text(measured_ms, anchor->ms);
  memory_row.ratio = ratio_text(measured_mb, anchor_mb);
  note += " Anchor: gs -sDEVICE=epson -r120x72 on that page's " + std::to_string(page->width) +
          "x" + std::to_string(page->height) + " picture as a 360 dpi PostScript page, median of " +
          std::to_string(kGhostscriptRuns) + " runs.";
  add_note(note);
  return {time_row, memory_row};
}

}  // namespace kestravo::bench
