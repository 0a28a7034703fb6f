#include "preview/page_document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "preview/escp_interpreter.h"
#include "preview/page_render.h"
#include "preview/sheet_pages.h"
#include "preview/test_streams.h"
#include "support/temp_folder.h"

namespace kestravo::preview {
namespace {

namespace fs = std::filesystem;
using test_support::esc;
using test_support::fill;
using test_support::image;

bool have(const char* command) {
  return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string read_file(const fs::path& path) {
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

// A binary PGM (P5) or PPM (P6) file, as pdftoppm writes them.
Pixels read_pnm(const fs::path& path) {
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

// What the preview's renderer draws for the printout's pages on this sheet
// (its PNG pages' pixels), each put on a sheet of `dpi`: blank paper below a
// shorter page, a longer one cut at the foot.
std::vector<Pixels> expected_sheets(const std::string& stream, const Sheet& sheet, int dpi) {
  const Printout printout = interpret_stream(stream, {.form_length = form_length_of(sheet)});
  RenderSettings settings;
  settings.dpi = dpi;
  settings.paper = Paper::kLetter;
  settings.paper_width_in = sheet.width_in;
  const PageRenderer renderer(printout, settings);
  std::vector<Pixels> sheets;
  for (std::size_t f = 0; f < renderer.frames().size(); ++f) {
    const Frame& frame = renderer.frames()[f];
    Pixels p;
    p.width = frame.width;
    p.height = static_cast<int>(std::lround(sheet.height_in * dpi));
    p.channels = frame.colour ? 3 : 1;
    p.bytes = renderer.render(f);
    p.bytes.resize(std::size_t(p.width) * p.height * p.channels, 255);
    sheets.push_back(std::move(p));
  }
  return sheets;
}

class PageDocument : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }

  // The document written to a file; the message the call returned.
  std::string write(const std::string& stream, const PageSetup& setup, const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd);
    const auto* data = reinterpret_cast<const std::uint8_t*>(stream.data());
    return write_page_document({data, stream.size()}, setup, fd.get());
  }

  // The PDF's pages drawn by pdftoppm at `dpi`, one file a page.
  std::vector<Pixels> rasterise(const fs::path& pdf, int dpi, bool colour) {
    const fs::path prefix = dir() / "page";
    const std::string command = "pdftoppm -r " + std::to_string(dpi) + (colour ? "" : " -gray") +
                                " " + pdf.string() + " " + prefix.string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir())) {
      if (entry.path().filename().string().rfind("page-", 0) == 0) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Pixels> pages;
    for (const fs::path& file : files) {
      pages.push_back(read_pnm(file));
      fs::remove(file);
    }
    return pages;
  }

  fs::path dir() const { return folder_.path(); }
  test_support::TempFolder folder_{"kestravo-page-document"};
};

// The large flag's dark box on a page: its left, right, top and bottom
// pixels (inclusive).
std::array<int, 4> dark_box(const Pixels& p) {
  std::array<int, 4> box = {INT_MAX, -1, INT_MAX, -1};
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (p.bytes[(std::size_t(y) * p.width + x) * p.channels] >= 128) continue;
      box = {std::min(box[0], x), std::max(box[1], x), std::min(box[2], y), std::max(box[3], y)};
    }
  }
  return box;
}

TEST_F(PageDocument, PdfPagesAreThePreviewsPicturesDotForDotOnTheSheet) {
  if (!have("pdftoppm")) {
    GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed; scripts/install-deps --test "
                    "installs it";
  }
  // Two pages: the large flag, a form feed, the small flag.
  const std::string two_pages = test_support::large_flag_job() + "\f" +
                                test_support::small_flag_stream(30);
  // Three forms of 4 inches: each page on a sheet of its own.
  const std::string short_forms =
      esc("C") + std::string(1, '\0') + "\x04" + image('K', fill(40, 0xFF)) + "\f" +
      image('K', fill(40, 0xAA)) + "\f" + image('K', fill(40, 0x0F)) + "\r\n";
  struct Case {
    const char* name;
    std::string stream;
    Sheet sheet;
    int dpi;
    std::size_t pages;
    bool mono = false;
  };
  std::vector<Case> cases = {
      {"the large flag on letter", test_support::large_flag_job(), kLetterSheet, 360, 1},
      {"the large flag on A4", test_support::large_flag_job(), kA4Sheet, 360, 1},
      {"the large flag in 1 bit", test_support::large_flag_job(), kLetterSheet, 360, 1, true},
      {"two pages on letter at 144 dpi", two_pages, kLetterSheet, 144, 2},
      {"4-inch forms on A4", short_forms, kA4Sheet, 216, 3},
  };
  if (have("gs")) {
    // Two pages of a bar and a disc, as Ghostscript's 9-pin device sends them.
    const fs::path page = dir() / "pages.ps";
    std::ofstream(page) << "%!\n72 600 moveto 300 0 rlineto 0 40 rlineto -300 0 rlineto fill\n"
                           "showpage\n300 300 100 0 360 arc fill showpage\n";
    const fs::path stream = dir() / "pages.prn";
    const std::string command = "gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=epson -r120x72 "
                                "-sPAPERSIZE=letter -sOutputFile=" + stream.string() + " " +
                                page.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    cases.push_back({"Ghostscript's two pages", read_file(stream), kLetterSheet, 360, 2});
  } else {
    std::cout << "[ INFO ] Ghostscript (gs) is not installed: no Ghostscript stream checked\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pdf = dir() / "out.pdf";
    PageSetup setup;
    setup.width_in = c.sheet.width_in;
    setup.height_in = c.sheet.height_in;
    setup.dpi = c.dpi;
    setup.mono = c.mono;
    ASSERT_EQ(write(c.stream, setup, pdf), "");
    const std::vector<Pixels> drawn = rasterise(pdf, c.dpi, false);
    std::vector<Pixels> expected = expected_sheets(c.stream, c.sheet, c.dpi);
    if (c.mono) {  // ink where darker than half
      for (Pixels& p : expected) {
        for (std::uint8_t& v : p.bytes) v = v < 128 ? 0 : 255;
      }
    }
    ASSERT_EQ(expected.size(), c.pages);
    ASSERT_EQ(drawn.size(), c.pages);
    for (std::size_t i = 0; i < c.pages; ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      // pdftoppm makes the page's pixels from its size in points.
      EXPECT_EQ(drawn[i].width, std::ceil(c.sheet.width_in * c.dpi - 1e-6));
      EXPECT_EQ(drawn[i].height, std::ceil(c.sheet.height_in * c.dpi - 1e-6));
      const int width = std::min(drawn[i].width, expected[i].width);
      const int height = std::min(drawn[i].height, expected[i].height);
      int differ = 0;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          differ += drawn[i].bytes[std::size_t(y) * drawn[i].width + x] !=
                    expected[i].bytes[std::size_t(y) * expected[i].width + x];
        }
      }
      EXPECT_EQ(differ, 0);
    }
    if (c.pages == 1) {
      // The flag is 7.05 inches wide, to a dot.
      const auto box = dark_box(drawn[0]);
      EXPECT_NEAR((box[1] - box[0] + 1) / double(c.dpi), 7.05, 1.0 / c.dpi);
    }
  }
}

}  // namespace
}  // namespace kestravo::preview
