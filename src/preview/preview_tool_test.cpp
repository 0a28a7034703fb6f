#include "preview/preview_tool.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "preview/png_output.h"
#include "preview/test_streams.h"

namespace kestravo::preview {
namespace {

namespace fs = std::filesystem;
using testing::esc;
using testing::fill;
using testing::image;

struct PngFile {
  bool read = false;
  int width = 0;
  int height = 0;
  std::uint32_t x_ppm = 0;  // pHYs, pixels per metre
  std::uint32_t y_ppm = 0;
  std::vector<std::uint8_t> gray;
};

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

PngFile read_png(const fs::path& path) {
  PngFile file;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return file;
  image.format = PNG_FORMAT_GRAY;
  file.width = static_cast<int>(image.width);
  file.height = static_cast<int>(image.height);
  file.gray.resize(PNG_IMAGE_SIZE(image));
  file.read = png_image_finish_read(&image, nullptr, file.gray.data(), 0, nullptr) != 0;
  // The pHYs chunk: length, "pHYs", x and y pixels per unit, unit 1 (metre).
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto at = bytes.find("pHYs");
  if (at != std::string::npos && at + 13 <= bytes.size() && bytes[at + 12] == 1) {
    file.x_ppm = big_endian(bytes, at + 4);
    file.y_ppm = big_endian(bytes, at + 8);
  }
  return file;
}

class PreviewTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestravo-preview-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  int run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = run_preview_tool(args, out, err);
    out_ = out.str();
    err_ = err.str();
    return status;
  }

  fs::path dir_;
  std::string out_;
  std::string err_;
};

TEST_F(PreviewTool, ExitStatusSaysWhatWentWrong) {
  const std::string printout = write("flag.prn", image('K', fill(10, 0xFF))).string();
  const std::string unknown = write("bold.prn", esc("E") + "A").string();
  // Two dots 3,000 inches apart.
  const std::string tall = write("tall.prn", "|" + std::string(18000, '\n') + "|").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;  // on stderr
  };
  const Case kCases[] = {
      {"written", {printout}, 0, ""},
      {"written at 720 dpi", {"--dpi", "720", printout}, 0, ""},
      {"a warning is not a failure", {unknown}, 0, "bold.prn: byte 0: ESC E (27 69) is not drawn"},
      {"no printout", {}, 2, "no PRINTOUT given"},
      {"too many files", {printout, "a.png", "b.png"}, 2, "too many files"},
      {"dpi not a multiple of 72", {"--dpi=100", printout}, 2, "multiple of 72"},
      {"dpi zero", {"--dpi", "0", printout}, 2, "multiple of 72"},
      {"dpi not a number", {"--dpi", "360x", printout}, 2, "multiple of 72"},
      {"dpi missing", {printout, "--dpi"}, 2, "--dpi needs a value"},
      {"grid not a divisor of 720", {"--grid=7", printout}, 2, "divisor of 720"},
      {"dpi with grid", {"--grid", "--dpi", "360", printout}, 2, "do not go together"},
      {"unknown paper", {"--page", "a4", printout}, 2, "letter or strip"},
      {"unknown option", {"--colour", printout}, 2, "unknown option --colour"},
      {"strict and a command not drawn", {"--strict", unknown}, 2, "byte 0: ESC E"},
      {"printout missing", {(dir_ / "none.prn").string()}, 1, "cannot read"},
      {"printout a folder", {dir_.string(), (dir_ / "x.png").string()}, 1, "cannot read"},
      {"paper too long for one picture", {tall}, 1, "too long for one picture"},
      {"picture folder missing", {printout, (dir_ / "no" / "x.png").string()}, 1, "cannot write"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.args), c.status);
    EXPECT_NE(err_.find(c.says), std::string::npos) << err_;
    if (c.status == 0) {
      EXPECT_TRUE(fs::exists(dir_ / "flag.png") || fs::exists(dir_ / "bold.png"));
    }
  }
}

TEST_F(PreviewTool, HelpListsTheOptions) {
  EXPECT_EQ(run({"--help"}), 0);
  for (const char* option : {"--dpi", "--grid", "--page letter", "--strict", "OUT-1.png"}) {
    EXPECT_NE(out_.find(option), std::string::npos) << option;
  }
}

TEST_F(PreviewTool, WritesGreyPicturesThatRecordTheirResolution) {
  const fs::path printout = write("bars.prn", image('K', fill(60, 0xFF)));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int width;
    int x_dpi;
    int y_dpi;
  };
  const Case kCases[] = {
      {"360 dpi by default", {}, 3060, 360, 360},
      {"720 dpi", {"--dpi=720"}, 6120, 720, 720},
      {"grid of a 60 dpi image", {"--grid"}, 510, 60, 72},
      {"grid forced to 120 dpi", {"--grid=120"}, 1020, 120, 72},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.push_back(printout.string());
    ASSERT_EQ(run(args), 0) << err_;
    const PngFile png = read_png(dir_ / "bars.png");
    ASSERT_TRUE(png.read);
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.x_ppm, pixels_per_metre(c.x_dpi));
    EXPECT_EQ(png.y_ppm, pixels_per_metre(c.y_dpi));
  }
  EXPECT_EQ(pixels_per_metre(360), 14173u);
  EXPECT_EQ(pixels_per_metre(72), 2835u);
}

TEST_F(PreviewTool, GridPictureHoldsExactlyTheBitsSent) {
  // Two abutting passes of a 60 dpi image after 7 blank columns.
  const std::string bits = "\x81\x42\x24\x18\xff\x01\x80\x55";
  const fs::path printout =
      write("bits.prn", esc("A\x08") + image('K', fill(7, 0) + bits) + "\r\n" + image('K', bits));
  ASSERT_EQ(run({"--grid", printout.string(), (dir_ / "bits-grid.png").string()}), 0) << err_;
  const PngFile png = read_png(dir_ / "bits-grid.png");
  ASSERT_TRUE(png.read);
  // The strip starts 1/4 inch (18 pin rows) above the first dot row.
  for (int row = 0; row < png.height; ++row) {
    for (int column = 0; column < png.width; ++column) {
      const int pin_row = row - 18;
      bool sent = false;
      if (pin_row >= 0 && pin_row < 16) {
        const int pass = pin_row / 8;
        const int first = pass == 0 ? 7 : 0;
        if (column >= first && column < first + 8) {
          sent = static_cast<unsigned char>(bits[column - first]) & (0x80 >> (pin_row % 8));
        }
      }
      ASSERT_EQ(png.gray[std::size_t(row) * png.width + column] == 0, sent)
          << "row " << row << ", column " << column;
    }
  }
}

TEST_F(PreviewTool, LetterPagesAreNumberedFiles) {
  const std::string mark = image('L', "\xff");
  const fs::path printout = write("pages.prn", mark + "\f" + mark + "\f");
  ASSERT_EQ(run({"--page", "letter", printout.string(), (dir_ / "out.png").string()}), 0) << err_;
  EXPECT_TRUE(fs::exists(dir_ / "out-1.png"));
  EXPECT_TRUE(fs::exists(dir_ / "out-2.png"));
  EXPECT_FALSE(fs::exists(dir_ / "out-3.png"));
  EXPECT_FALSE(fs::exists(dir_ / "out.png"));
  const PngFile page = read_png(dir_ / "out-2.png");
  EXPECT_EQ(page.height, 11 * 360);
}

TEST_F(PreviewTool, ClippedColumnsAreReportedOnStderr) {
  const fs::path printout = write("wide.prn", image('L', fill(1000, 0xFF)));
  EXPECT_EQ(run({printout.string()}), 0);
  EXPECT_NE(err_.find("wide.prn: byte 0: 40 image columns lay past the right end"),
            std::string::npos)
      << err_;
}

// A stream from another program: ghostscript's 9-pin driver prints a small
// bitmap, and the grid picture of its stream holds the bitmap's black pixels
// (wherever the driver puts them on the page).
TEST_F(PreviewTool, GhostscriptsNinePinStreamPreviewsToTheSameDots) {
  if (std::system("command -v gs >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ghostscript (gs) is not installed";
  }
  constexpr int kWidth = 48, kHeight = 21;  // pixels: 60 dpi across, 72 down
  std::set<std::pair<int, int>> black;
  std::string hex;
  std::uint32_t seed = 7;
  for (int y = 0; y < kHeight; ++y) {
    for (int byte = 0; byte < kWidth / 8; ++byte) {
      seed = seed * 1103515245u + 12345u;
      unsigned bits = (seed >> 16) & 0xFF;
      if (y == 0 && byte == 0) bits &= 0x7F;  // a black top-left pixel fixes the origin
      for (int i = 0; i < 8; ++i) {
        if ((bits & (0x80u >> i)) == 0) black.insert({byte * 8 + i, y});  // 0 is black
      }
      static const char* const kHex = "0123456789ABCDEF";
      hex += kHex[bits >> 4];
      hex += kHex[bits & 15];
    }
  }
  // One bitmap pixel a device pixel: 1/60 inch by 1/72 inch, on whole pixels.
  const std::string postscript =
      "%!\n72 600 translate " + std::to_string(kWidth * 72.0 / 60) + " " + std::to_string(kHeight) +
      " scale\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + " 1 [" +
      std::to_string(kWidth) + " 0 0 -" + std::to_string(kHeight) + " 0 " +
      std::to_string(kHeight) + "] {<" + hex + ">} image\nshowpage\n";
  const fs::path source = write("bitmap.ps", postscript);
  const fs::path printout = dir_ / "bitmap.prn";
  const std::string command =
      "gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=epson -r60x72 -sOutputFile=" + printout.string() +
      " " + source.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  ASSERT_EQ(run({"--grid", "--strict", printout.string()}), 0) << err_;
  const PngFile png = read_png(dir_ / "bitmap.png");
  ASSERT_TRUE(png.read);
  EXPECT_EQ(png.x_ppm, pixels_per_metre(60));
  EXPECT_EQ(png.y_ppm, pixels_per_metre(72));
  std::set<std::pair<int, int>> drawn;
  int left = png.width, top = png.height;
  for (int y = 0; y < png.height; ++y) {
    for (int x = 0; x < png.width; ++x) {
      if (png.gray[std::size_t(y) * png.width + x] == 0) {
        drawn.insert({x, y});
        left = std::min(left, x);
        top = std::min(top, y);
      }
    }
  }
  std::set<std::pair<int, int>> moved;
  for (auto [x, y] : drawn) moved.insert({x - left, y - top});
  EXPECT_EQ(moved, black);
}

TEST(PicturePaths, FollowThePrintoutsName) {
  struct Case {
    const char* printout;
    const char* picture;
  };
  const Case kCases[] = {
      {"flag.prn", "flag.png"},     {"flag", "flag.png"},
      {"a.b/flag", "a.b/flag.png"}, {"dir/flag.v2.prn", "dir/flag.v2.png"},
      {".hidden", ".hidden.png"},   {"flag.png", "flag.png.png"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(default_picture_path(c.printout), c.picture) << c.printout;
  }
  EXPECT_EQ(page_picture_path("out.png", 2), "out-2.png");
  EXPECT_EQ(page_picture_path("out", 1), "out-1.png");
  EXPECT_EQ(page_picture_path("dir.d/out.PNG", 3), "dir.d/out.PNG-3.png");
}

}  // namespace
}  // namespace kestravo::preview
