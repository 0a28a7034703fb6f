// Ghostscript as an anchor: its epson device on a PostScript page, timed.
//
// Errors: returned as values (nullopt with the reason); nothing throws.
#pragma once

#include <optional>
#include <string>

namespace kestravo::bench {

inline constexpr int kGhostscriptRuns = 3;

// The median wall time of kGhostscriptRuns runs, the largest peak memory and
// the stream's size.
struct GhostscriptRun {
  double ms = 0;
  long peak_rss_kb = 0;
  long long stream_bytes = 0;
};
std::optional<GhostscriptRun> ghostscript_epson(const std::string& gs, const std::string& page_ps,
                                                const std::string& stream_path, std::string* why);

}  // namespace kestravo::bench
