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
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "preview/output/cupsimage_library.h"
#include "preview/output/sheet_pages.h"
#include "preview/render/escp_interpreter.h"
#include "preview/render/page_render.h"
#include "preview/render/resampled_frames.h"
#include "preview/render/test_streams.h"
#include "support/temp_folder.h"

namespace kestravo::preview {
namespace {

namespace fs = std::filesystem;
using test_support::esc;
using test_support::fill;
using test_support::image;
using test_support::Pixels;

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

  std::vector<Pixels> rasterise(const fs::path& pdf, int dpi) {
    return test_support::rasterise_pdf(pdf, dpi, dir() / "page");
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
  if (!test_support::have("pdftoppm")) {
    GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed; scripts/install-deps --test "
                    "installs it";
  }
  // Two pages: the large flag, a form feed, the small flag.
  const std::string two_pages =
      test_support::large_flag_job() + "\f" + test_support::small_flag_stream(30);
  // Three forms of 4 inches: each page on a sheet of its own.
  const std::string short_forms = esc("C") + std::string(1, '\0') + "\x04" +
                                  image('K', fill(40, 0xFF)) + "\f" + image('K', fill(40, 0xAA)) +
                                  "\f" + image('K', fill(40, 0x0F)) + "\r\n";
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pdf = dir() / "out.pdf";
    PageSetup setup;
    setup.width_in = c.sheet.width_in;
    setup.height_in = c.sheet.height_in;
    setup.dpi = c.dpi;
    setup.mono = c.mono;
    ASSERT_EQ(write(c.stream, setup, pdf), "");
    const std::vector<Pixels> drawn = rasterise(pdf, c.dpi);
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
      EXPECT_EQ(test_support::differing_pixels(drawn[i], expected[i]), 0);
    }
    if (c.pages == 1) {
      // The flag is 7.05 inches wide, to a dot.
      const auto box = dark_box(drawn[0]);
      EXPECT_NEAR((box[1] - box[0] + 1) / double(c.dpi), 7.05, 1.0 / c.dpi);
    }
  }
}

// A raster document read back through the CUPS image library: its pages'
// headers and their pixels (grey, one byte a pixel, 0 ink).
struct RasterPage {
  cups_page_header2_t header{};
  Pixels pixels;
};

std::vector<RasterPage> read_raster(const fs::path& path) {
  const CupsImageApi& cups = cupsimage_api();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<RasterPage> pages;
  cups_raster_t* raster = cups.cupsRasterOpen(fd.get(), CUPS_RASTER_READ);
  if (raster == nullptr) return pages;
  for (RasterPage page; cups.cupsRasterReadHeader2(raster, &page.header) != 0; page = {}) {
    const cups_page_header2_t& h = page.header;
    page.pixels = {static_cast<int>(h.cupsWidth), static_cast<int>(h.cupsHeight), 1, {}};
    std::vector<unsigned char> line(h.cupsBytesPerLine);
    for (unsigned y = 0; y < h.cupsHeight; ++y) {
      if (cups.cupsRasterReadPixels(raster, line.data(), h.cupsBytesPerLine) !=
          h.cupsBytesPerLine) {
        break;
      }
      for (unsigned x = 0; x < h.cupsWidth; ++x) {
        const bool bit = h.cupsBitsPerPixel == 1;
        // 1-bit black: 1 is ink.
        page.pixels.bytes.push_back(bit ? ((line[x / 8] >> (7 - x % 8) & 1) != 0 ? 0 : 255)
                                        : line[x]);
      }
    }
    pages.push_back(std::move(page));
  }
  cups.cupsRasterClose(raster);
  return pages;
}

TEST_F(PageDocument, RasterPagesReadBackAsThePreviewsPictures) {
  std::string why;
  if (!load_cupsimage_library(&why)) GTEST_SKIP() << "the CUPS image library: " << why;
  const std::string two_pages =
      test_support::large_flag_job() + "\f" + test_support::small_flag_stream(30);
  struct Case {
    const char* name;
    PageFormat format;
    bool mono;
    Sheet sheet;
    std::string stream;
    const char* size_name;
    unsigned bits;  // a pixel
  };
  const Case kCases[] = {
      {"PWG raster, grey", PageFormat::kPwgRaster, false, kLetterSheet,
       test_support::large_flag_job(), "na_letter_8.5x11in", 8},
      {"PWG raster, 1 bit", PageFormat::kPwgRaster, true, kLetterSheet,
       test_support::large_flag_job(), "na_letter_8.5x11in", 1},
      {"PWG raster on A4, two pages", PageFormat::kPwgRaster, false, kA4Sheet, two_pages,
       "iso_a4_210x297mm", 8},
      {"Apple raster, mono in grey", PageFormat::kAppleRaster, true, kLetterSheet,
       test_support::large_flag_job(), "", 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PageSetup setup;
    setup.format = c.format;
    setup.mono = c.mono;
    setup.width_in = c.sheet.width_in;
    setup.height_in = c.sheet.height_in;
    const fs::path path = dir() / "out.ras";
    ASSERT_EQ(write(c.stream, setup, path), "");
    const std::vector<RasterPage> pages = read_raster(path);
    const std::string file = test_support::read_file(path);
    if (c.format == PageFormat::kPwgRaster) {
      EXPECT_EQ(file.substr(0, 4), "RaS2");
    } else {  // "UNIRAST", a NUL and the page count
      EXPECT_EQ(file.substr(0, 12), std::string("UNIRAST\0\0\0\0\1", 12));
    }
    std::vector<Pixels> expected = expected_sheets(c.stream, c.sheet, 360);
    ASSERT_EQ(pages.size(), expected.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      const cups_page_header2_t& h = pages[i].header;
      EXPECT_EQ(h.HWResolution[0], 360u);
      EXPECT_EQ(h.HWResolution[1], 360u);
      EXPECT_EQ(h.cupsBitsPerPixel, c.bits);
      if (c.format == PageFormat::kPwgRaster) {  // Apple raster's file header has the count
        EXPECT_EQ(h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount], pages.size());
        EXPECT_STREQ(h.cupsPageSizeName, c.size_name);
      }
      // The media rounded down to whole pixels.
      EXPECT_EQ(h.cupsWidth, static_cast<unsigned>(c.sheet.width_in * 360 + 1e-6));
      EXPECT_EQ(h.cupsHeight, static_cast<unsigned>(c.sheet.height_in * 360 + 1e-6));
      if (c.mono) {
        for (std::uint8_t& v : expected[i].bytes) v = v < 128 ? 0 : 255;
      }
      EXPECT_EQ(test_support::differing_pixels(pages[i].pixels, expected[i]), 0);
    }
  }
}

TEST_F(PageDocument, OtherResolutionsAreTheSamePictureResampled) {
  std::string why;
  if (!load_cupsimage_library(&why)) GTEST_SKIP() << "the CUPS image library: " << why;
  const std::string flag = test_support::large_flag_job();
  for (const int dpi : {300, 600, 150}) {
    SCOPED_TRACE(std::to_string(dpi) + " dpi");
    // Drawn at 360, 648 and 216 dpi.
    const int fine_dpi = drawing_dpi(dpi);
    const Pixels fine = expected_sheets(flag, kLetterSheet, fine_dpi).at(0);
    const auto fine_box = dark_box(fine);
    PageSetup setup;
    setup.format = PageFormat::kPwgRaster;
    setup.dpi = dpi;
    const fs::path path = dir() / "out.ras";
    ASSERT_EQ(write(flag, setup, path), "");
    const std::vector<RasterPage> pages = read_raster(path);
    ASSERT_EQ(pages.size(), 1u);
    const Pixels& p = pages[0].pixels;
    EXPECT_EQ(pages[0].header.HWResolution[0], static_cast<unsigned>(dpi));
    EXPECT_EQ(p.width, 17 * dpi / 2);
    EXPECT_EQ(p.height, 11 * dpi);
    // The flag's box: as wide, and at the same place, to a dot.
    const auto box = dark_box(p);
    const double dot = 1.0 / dpi + 1e-9;
    EXPECT_NEAR((box[1] - box[0] + 1) / double(dpi), 7.05, dot);
    EXPECT_NEAR(box[0] / double(dpi), fine_box[0] / double(fine_dpi), dot);
    EXPECT_NEAR(box[2] / double(dpi), fine_box[2] / double(fine_dpi), dot);
    // Paper stays paper away from the ink, and solid ink keeps its value.
    const int margin = dpi / 36;  // 1/36 inch, past any dot's reach
    int not_paper = 0;
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        const bool near_ink = x >= box[0] - margin && x <= box[1] + margin &&
                              y >= box[2] - margin && y <= box[3] + margin;
        if (!near_ink) not_paper += p.bytes[std::size_t(y) * p.width + x] != 255;
      }
    }
    EXPECT_EQ(not_paper, 0);
    // As much ink on the page: the page's mean, over the same 8.5 by 11
    // inches at both resolutions.
    auto mean = [](const Pixels& q) {
      double sum = 0;
      for (const std::uint8_t v : q.bytes) sum += v;
      return sum / static_cast<double>(q.bytes.size());
    };
    EXPECT_NEAR(mean(p), mean(fine), 0.05);
  }
}

}  // namespace
}  // namespace kestravo::preview
