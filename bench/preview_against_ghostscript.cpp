// The preview against Ghostscript's own rendering: each of the benchmark's
// pages made into a printer stream by a Ghostscript 9-pin device, then drawn
// by kestravo-preview --page letter --dpi 360 and, alternately, by
// gs -sDEVICE=pngmono -r360 -sPAPERSIZE=letter from the same PostScript page.
// CPU time (user and system, every thread) on one core is the measure of
// work; wall time on two cores says whether the preview is ahead on a small
// machine.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "figures.h"
#include "ghostscript_pages.h"

namespace kestravo::bench {
namespace {

// An odd number makes each median the time of a real run.
constexpr int kPairs = 3;  // alternating runs of each side, per page and core count

// One Ghostscript printer device and the -r value it is run with. A colour page goes only to
// devices with `colour` set, a plain page to every device.
struct Device {
  const char* name;
  const char* resolution;
  bool colour;
};
// Each device at its densest 9-pin resolution.
const Device kDevices[] = {
    {"epson", "240x72", false},  {"eps9high", "240x216", false}, {"eps9mid", "240x216", false},
    {"okiibm", "240x72", false}, {"epsonc", "240x72", true},
};

// The result for one page made by one device. Ratios are preview over Ghostscript, so below 1 the
// preview is ahead; the two CPU times are the 1-core medians that cpu_ratio was formed from.
struct PageResult {
  std::string name;  // kind by device
  double cpu_ratio = 0;
  double wall_ratio_one = 0;
  double wall_ratio_two = 0;
  double preview_cpu_ms = 0;
  double gs_cpu_ms = 0;
};

// The medians of one measure() call in milliseconds, all four taken at the same core count.
struct Medians {
  double preview_cpu = 0, preview_wall = 0, gs_cpu = 0, gs_wall = 0;
};

// kPairs runs of each, alternating, on `cpus` CPUs; false when one fails.
bool measure(const std::vector<std::string>& preview, const std::vector<std::string>& gs, int cpus,
             Medians* out, std::string* why) {
  // CPU and wall times of the preview (pc, pw) and of Ghostscript (gc, gw), kept apart because
  // each gets its own median.
  std::vector<double> pc, pw, gc, gw;
  for (int i = 0; i < kPairs; ++i) {
    for (int side = 0; side < 2; ++side) {
      // Which side goes first changes from pair to pair.
      const bool preview_turn = (side == 0) == (i % 2 == 0);
      // With three pairs the order is preview, gs, gs, preview, preview, gs, so that neither side
      // always runs on what the other left behind, such as a warm file cache.
      const ChildRun run = run_child(preview_turn ? preview : gs, cpus);
      if (!run.ok) {
        *why = run.problem;
        // One failed run gives up the whole measurement, and *out is left as it was.
        return false;
      }
      (preview_turn ? pc : gc).push_back(run.cpu_ms);
      (preview_turn ? pw : gw).push_back(run.wall_ms);
    }
  }
  *out = {median(pc), median(pw), median(gc), median(gw)};
  return true;
}

}  // namespace

// Makes a stream of every page with every device that suits it, times both renderers on one and on
// two cores, and sums the ratios up in three rows. They come back in the same order on every path;
// on a failure the CPU row carries the reason and the wall rows stay without figures.
std::vector<Row> preview_against_ghostscript(const std::string& workspace, const std::string& gs) {
  const int usable = usable_cpus();
  const std::string pages_text =
      "Ghostscript 9-pin pages, --page letter --dpi 360 against gs "
      "pngmono -r360 letter";
  Row cpu_row{"preview CPU time on 1 core, " + pages_text, "", "", "-",
              "median ≤ 0.5, every page ≤ 1.0"};
  Row wall_one_row{"preview wall time on 1 core, the same pages", "", "", "-", "-"};
  Row wall_two_row{"preview wall time on 2 cores, the same pages", "", "", "-", "every page < 1.0"};
  progress("preview against Ghostscript's pngmono (" + std::to_string(kPairs) +
           " alternating pairs a page, on 1 and on 2 cores)");
  const std::string preview = preview_binary();
  if (access(preview.c_str(), X_OK) != 0) {
    return {failed(cpu_row, "not built (kestravo-preview)"), wall_one_row, wall_two_row};
  }
  // Without Ghostscript there are neither streams nor an anchor, so the rows are marked as not
  // applicable rather than failed.
  if (gs.empty()) {
    for (Row* row : {&cpu_row, &wall_one_row, &wall_two_row}) {
      row->anchor = "not installed (Ghostscript)";
      row->met = "n/a";
    }
    return {cpu_row, wall_one_row, wall_two_row};
  }
  const std::vector<std::string> gs_flags = {gs,        "-q",      "-dNOPAUSE",
                                             "-dBATCH", "-dSAFER", "-sPAPERSIZE=letter"};
  std::vector<PageResult> results;
  // These files are overwritten for each page or device, so the runs must stay one after another:
  // the stream has to be made before the preview draws it, and measured before the next device
  // replaces it.
  const std::string page_ps = workspace + "/gs-page.ps";
  const std::string stream = workspace + "/gs-page.prn";
  const std::string picture = workspace + "/preview.png";
  for (const PostScriptPage& page : ghostscript_pages()) {
    if (!write_file(page_ps, page.postscript)) {
      return {failed(cpu_row, "cannot write a page"), wall_one_row, wall_two_row};
    }
    // The anchor draws the PostScript page itself and not the printer stream, so one command
    // serves all devices of a page.
    std::vector<std::string> anchor = gs_flags;
    anchor.insert(anchor.end(),
                  {"-sDEVICE=pngmono", "-r360", "-sOutputFile=" + workspace + "/gs.png", page_ps});
    for (const Device& device : kDevices) {
      if (page.colour && !device.colour) continue;
      std::vector<std::string> make = gs_flags;
      make.insert(make.end(),
                  {std::string("-sDEVICE=") + device.name, std::string("-r") + device.resolution,
                   "-sOutputFile=" + stream, page_ps});
      // Making the stream is preparation: its times are not used, only whether it succeeded.
      const ChildRun made = run_child(make);
      if (!made.ok) return {failed(cpu_row, made.problem), wall_one_row, wall_two_row};
      const std::vector<std::string> draw = {preview, "--page", "letter", "--dpi",
                                             "360",   stream,   picture};
      Medians one, two;
      std::string why;
      // The 1-core set runs first, and a failure there skips the 2-core set.
      if (!measure(draw, anchor, 1, &one, &why) || !measure(draw, anchor, 2, &two, &why)) {
        return {failed(cpu_row, why), wall_one_row, wall_two_row};
      }
      // The CPU ratio comes from the 1-core runs alone. Medians of 120 ms for the preview and 400
      // ms for Ghostscript give 0.30.
      results.push_back({page.kind + " by " + device.name, one.preview_cpu / one.gs_cpu,
                         one.preview_wall / one.gs_wall, two.preview_wall / two.gs_wall,
                         one.preview_cpu, one.gs_cpu});
    }
  }

  // Fills a row from one of the ratio fields, chosen by member pointer, appends every page's value
  // to `list`, and returns the median and the worst. `results` must not be empty, since the search
  // for the worst starts at its first element.
  auto summary = [&](double PageResult::*ratio, Row& row, std::string* list) {
    std::vector<double> ratios;
    const PageResult* worst = &results.front();
    for (const PageResult& r : results) {
      ratios.push_back(r.*ratio);
      // The largest ratio is the worst for the preview; on a tie the earlier page is named.
      if (r.*ratio > worst->*ratio) worst = &r;
      *list += std::string(list->empty() ? "" : "; ") + r.name + " " + fixed(r.*ratio, 2);
    }
    const double med = median(ratios);
    row.measured = "median " + fixed(med, 2) + ", worst " + fixed(worst->*ratio, 2) + " (" +
                   worst->name + "), " + std::to_string(results.size()) + " pages";
    row.anchor = "1.00 (gs pngmono -r360 letter, the same page)";
    row.ratio = fixed(med, 2);
    // The unrounded values are returned for the goals to be tested on: a worst page of 1.004
    // prints as 1.00 but is still over the limit.
    return std::pair{med, worst->*ratio};
  };
  std::string cpu_list, wall_one_list, wall_two_list;
  const auto [cpu_median, cpu_worst] = summary(&PageResult::cpu_ratio, cpu_row, &cpu_list);
  // Both conditions must hold, so one page above 1.0 misses the goal however good the median is.
  cpu_row.met = yes_no(cpu_median <= 0.5 && cpu_worst <= 1.0);
  summary(&PageResult::wall_ratio_one, wall_one_row, &wall_one_list);
  // This row has no goal; it is there for comparison with the 2-core row.
  wall_one_row.met = "-";
  const auto [two_median, two_worst] =
      summary(&PageResult::wall_ratio_two, wall_two_row, &wall_two_list);
  wall_two_row.met = yes_no(two_worst < 1.0);
  // Replaces the verdict just set, because with a single usable CPU the second set of runs had no
  // second core to use.
  if (usable < 2) wall_two_row.met = "n/a (1 usable core)";

  // Sums of times let heavy pages weigh more, whereas the median of ratios counts every page
  // alike; the note gives both views.
  double preview_cpu = 0, gs_cpu = 0;
  for (const PageResult& r : results) {
    preview_cpu += r.preview_cpu_ms;
    gs_cpu += r.gs_cpu_ms;
  }
  add_note(
      "preview against Ghostscript: " + std::to_string(results.size()) +
      " streams, each a page of the benchmark's own PostScript (text, rules, shapes, a halftoned "
      "gradient, grey wedges, a photo-like picture, a screenshot-like page; colour bars, a "
      "rainbow and a colour photo-like picture for epsonc) made by a Ghostscript 9-pin device "
      "(epson, okiibm 240x72; eps9high, eps9mid 240x216; epsonc 240x72), all with "
      "-sPAPERSIZE=letter. Each drawn by kestravo-preview --page letter --dpi 360 and, "
      "alternating, by gs -sDEVICE=pngmono -r360 -sPAPERSIZE=letter from the same PostScript "
      "page; medians of " +
      std::to_string(kPairs) +
      " runs a side, whole processes, pinned to the first 1 and then the first 2 of the " +
      std::to_string(usable) +
      " CPUs the benchmark may use; CPU time is user and system time of every thread (wait4). "
      "The sums of the 1-core CPU medians: preview " +
      fixed(preview_cpu / 1000, 2) + " s, Ghostscript " + fixed(gs_cpu / 1000, 2) +
      " s. Preview/Ghostscript per page, CPU on 1 core: " + cpu_list +
      ". Wall on 1 core: " + wall_one_list + ". Wall on 2 cores: " + wall_two_list + ".");
  return {cpu_row, wall_one_row, wall_two_row};
}

}  // namespace kestravo::bench
