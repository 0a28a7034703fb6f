// The benchmark's own PostScript pages, letter size, for Ghostscript's 9-pin
// devices to make printer streams of: text, rules, shapes, a halftoned
// gradient, grey wedges, a photo-like picture, a screenshot-like page, and in
// colour bars, a rainbow and a photo-like picture.
#pragma once

#include <string>
#include <vector>

namespace kestravo::bench {

struct PostScriptPage {
  std::string kind;
  std::string postscript;
  bool colour = false;  // only for the colour device
};

std::vector<PostScriptPage> ghostscript_pages();

}  // namespace kestravo::bench
