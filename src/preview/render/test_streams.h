// Helpers for the preview tests: the printer streams of tests/support, and
// readings of rendered pictures and of PDF pages rasterised by pdftoppm.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "preview/render/page_render.h"
#include "support/flag_streams.h"

namespace kestravo::preview {

// So that a failing comparison shows positions, not bytes.
inline void PrintTo(const Dot& dot, std::ostream* os) {
  *os << "(" << dot.x << ", " << dot.y << ")";
}

}  // namespace kestravo::preview

namespace kestravo::test_support {

// The dots of a grid picture, as positions in 1/720 and 1/216 inch.
inline std::set<std::pair<std::int64_t, std::int64_t>> grid_dots(
    const preview::Frame& frame, const std::vector<std::uint8_t>& pixels) {
  std::set<std::pair<std::int64_t, std::int64_t>> dots;
  const int x_step = preview::kXStepsPerInch / frame.x_dpi;
  const int y_step = preview::kYStepsPerInch / frame.y_dpi;
  for (int row = 0; row < frame.height; ++row) {
    for (int column = 0; column < frame.width; ++column) {
      if (pixels[static_cast<std::size_t>(row) * frame.width + column] < 128) {
        dots.insert({std::int64_t{column} * x_step, frame.top + std::int64_t{row} * y_step});
      }
    }
  }
  return dots;
}

// Whether a command of that name can be run.
inline bool have(const char* command) {
  return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A page as pixels: grey (one byte a pixel) or RGB (three).
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 1;
  std::vector<std::uint8_t> bytes;
};

// A binary PGM (P5) or PPM (P6) file, as pdftoppm writes them; empty when
// it is neither.
inline Pixels read_pnm(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  Pixels p;
  std::size_t at = 0;
  auto token = [&] {
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    const std::size_t start = at;
    while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    return bytes.substr(start, at - start);
  };
  const std::string magic = token();
  if (magic != "P5" && magic != "P6") return p;
  p.channels = magic == "P6" ? 3 : 1;
  p.width = std::stoi(token());
  p.height = std::stoi(token());
  token();  // the largest value, 255
  ++at;
  p.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  if (p.bytes.size() != std::size_t(p.width) * p.height * p.channels) p = Pixels{};
  return p;
}

// The PDF's pages drawn by pdftoppm at `dpi` in grey, through files named
// from `prefix` (removed after); none when pdftoppm fails.
inline std::vector<Pixels> rasterise_pdf(const std::filesystem::path& pdf, int dpi,
                                         const std::filesystem::path& prefix) {
  namespace fs = std::filesystem;
  const std::string command = "pdftoppm -r " + std::to_string(dpi) + " -gray " + pdf.string() +
                              " " + prefix.string() + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  std::vector<fs::path> files;
  const std::string stem = prefix.filename().string() + "-";
  for (const auto& entry : fs::directory_iterator(prefix.parent_path())) {
    if (entry.path().filename().string().rfind(stem, 0) == 0) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());  // pdftoppm pads the numbers to one width
  std::vector<Pixels> pages;
  for (const fs::path& file : files) {
    pages.push_back(read_pnm(file));
    fs::remove(file);
  }
  return pages;
}

// The pixels at which two pictures differ, over the rows and columns both
// have (grey, one byte a pixel).
inline int differing_pixels(const Pixels& a, const Pixels& b) {
  int differ = 0;
  const int width = std::min(a.width, b.width);
  const int height = std::min(a.height, b.height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      differ += a.bytes[std::size_t(y) * a.width + x] != b.bytes[std::size_t(y) * b.width + x];
    }
  }
  return differ;
}

inline std::set<std::pair<std::int64_t, std::int64_t>> dot_set(const preview::Printout& printout) {
  std::set<std::pair<std::int64_t, std::int64_t>> dots;
  for (const preview::Dot& d : printout.dots) dots.insert({d.x, d.y});
  return dots;
}

}  // namespace kestravo::test_support
