/*
 * Runs the preview command inside the test process on printouts built byte by byte, then checks
 * its exit status, its messages and the pictures it left in a temporary folder. The fixture's
 * write() and run() carry the data: a stream goes to disk, the tool reads it, and read_png() turns
 * the resulting file back into pixels and a resolution. Expected pixels come from the bits sent,
 * from a second picture of the same stream, from a small decoder kept here, or from Ghostscript's
 * own raster. The Ghostscript and PDF tests need outside programs and are skipped when these are
 * not installed. Memory use is measured in a forked child, so that the figure belongs to one run
 * of the tool.
 */
#include "preview/preview_tool.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "preview/output/png_output.h"
#include "preview/render/escp_interpreter.h"
#include "preview/render/page_render.h"
#include "preview/render/test_streams.h"
#include "support/one_cpu.h"
#include "support/temp_folder.h"

namespace kestravo::preview {
namespace {

namespace fs = std::filesystem;
using test_support::bytes;
using test_support::esc;
using test_support::fill;
using test_support::image;

// One of the two pixel vectors is filled, chosen by `colour`; the other stays empty. Rows follow
// each other without padding, so pixel (x, y) is at y * width + x in `gray` and at three times
// that in `rgb`.
struct PngPixels {
  bool read = false;
  bool colour = false;  // the file is RGB
  int width = 0;
  int height = 0;
  // Both resolutions stay 0 when the file has no pHYs chunk or its unit is not the metre, so a
  // comparison with a real resolution then fails.
  std::uint32_t x_ppm = 0;  // pHYs, pixels per metre
  std::uint32_t y_ppm = 0;
  std::vector<std::uint8_t> gray;  // grey files
  std::vector<std::uint8_t> rgb;   // RGB files
};

// Reads four bytes, the highest first; the caller makes sure they exist. The cast matters where
// char is signed: a byte of 0x80 or more would otherwise spread its sign over the higher bits. The
// bytes 00 00 37 5D give 14173.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Reads the file twice: libpng's simplified interface supplies the pixels, and a plain search of
// the bytes supplies the resolution, which that interface does not hand out. A file that libpng
// cannot open or parse comes back with `read` false and no pixels.
PngPixels read_png(const fs::path& path) {
  PngPixels file;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return file;
  file.colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  // Setting the format between the begin and finish calls asks libpng to convert to 8 bits a
  // sample. A 1-bit picture therefore arrives as bytes of 0 and 255 and can be compared with an
  // 8-bit one directly.
  image.format = file.colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  file.width = static_cast<int>(image.width);
  file.height = static_cast<int>(image.height);
  std::vector<std::uint8_t>& pixels = file.colour ? file.rgb : file.gray;
  pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which the index sums in the tests rely on.
  file.read = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  // The pHYs chunk: length, "pHYs", x and y pixels per unit, unit 1 (metre).
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto at = bytes.find("pHYs");
  // `at` points to the chunk's type, so x is at +4, y at +8 and the unit byte at +12; the size
  // check covers that last byte before it is read.
  if (at != std::string::npos && at + 13 <= bytes.size() && bytes[at + 12] == 1) {
    file.x_ppm = big_endian(bytes, at + 4);
    file.y_ppm = big_endian(bytes, at + 8);
  }
  return file;
}

// GoogleTest makes a new fixture object for each test, so the folder and the captured output are
// not shared between tests.
class PreviewTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // dir_, which would turn its file names into paths relative to the working directory.
    ASSERT_TRUE(folder_.ok());
    dir_ = folder_.path();
  }

  // The stream is a temporary object: it is closed, and its bytes flushed, at the end of the
  // statement, before the path is handed to the tool. Writing the same name again replaces the old
  // content, and zero bytes are kept because the string carries its length.
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Replaces out_ and err_ on each call, so they describe the latest run; a test that runs the
  // tool twice must look at the first run's messages before the second.
  int run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = run_preview_tool(args, out, err);
    out_ = out.str();
    err_ = err.str();
    return status;
  }

  test_support::TempFolder folder_{"kestravo-preview"};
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
  // The numbers sit at the edges of the rules: 59 and 1441 are one step outside 60 to 1440, and 7
  // does not divide 720. The tall printout gets its 3,000 inches from 18,000 line feeds at six to
  // the inch.
  const Case kCases[] = {
      {"written", {printout}, 0, ""},
      {"written at 720 dpi", {"--dpi", "720", printout}, 0, ""},
      {"a warning is not a failure", {unknown}, 0, "bold.prn: byte 0: ESC E (27 69) is not drawn"},
      {"no printout", {}, 2, "no PRINTOUT given"},
      {"too many files", {printout, "a.png", "b.png"}, 2, "too many files"},
      {"dpi below 60", {"--dpi=59", printout}, 2, "--dpi must be a number from 60 to 1440"},
      {"dpi above 1440", {"--dpi=1441", printout}, 2, "from 60 to 1440, not 1441"},
      {"dpi zero", {"--dpi", "0", printout}, 2, "from 60 to 1440"},
      {"dpi not a number", {"--dpi", "360x", printout}, 2, "from 60 to 1440"},
      {"dpi missing", {printout, "--dpi"}, 2, "--dpi needs a value"},
      {"grid not a divisor of 720", {"--grid=7", printout}, 2, "divisor of 720"},
      {"dpi with grid", {"--grid", "--dpi", "360", printout}, 2, "do not go together"},
      {"unknown way to cut the paper", {"--page", "a4", printout}, 2, "letter or strip"},
      {"unknown paper", {"--paper", "legal", printout}, 2, "--paper must be letter or a4"},
      {"PDF folder missing", {printout, (dir_ / "no" / "x.pdf").string()}, 1, "cannot write"},
      {"unknown option", {"--colour", printout}, 2, "unknown option --colour"},
      {"strict and a command not drawn", {"--strict", unknown}, 2, "byte 0: ESC E"},
      {"printout missing", {(dir_ / "none.prn").string()}, 1, "cannot read"},
      {"printout a folder", {dir_.string(), (dir_ / "x.png").string()}, 1, "cannot read"},
      {"paper too long for one picture", {tall}, 1, "too long for one picture"},
      {"picture folder missing", {printout, (dir_ / "no" / "x.png").string()}, 1, "cannot write"},
      {"--show with a picture", {"--show", printout, "a.png"}, 2, "--show writes no file: a.png"},
      {"--show with pages", {"--show", "--page", "letter", printout}, 2, "--page letter does not"},
      {"standard input and no picture named", {"-"}, 2, "reading standard input (-), give OUT.png"},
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
  // The list mixes options with values and output names, such as "--paper a4" and "OUT-1.png", so
  // the help must keep these spellings, not just mention the option.
  for (const char* option : {"--dpi", "--grid", "--paper a4", "--page letter", "--max-pages",
                             "--mono", "--strict", "--show", "--version", "OUT-1.png", "OUT.pdf"}) {
    EXPECT_NE(out_.find(option), std::string::npos) << option;
  }
}

TEST_F(PreviewTool, WritesGreyPicturesThatRecordTheirResolution) {
  const fs::path printout = write("bars.prn", image('K', fill(60, 0xFF)));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // The width of letter paper, 8.5 inches, at the case's horizontal resolution, rounded up to a
    // whole pixel: 8.5 * 360 = 3060, and 8.5 * 1439 = 12231.5 gives 12232.
    int width;
    int x_dpi;
    // Differs from x_dpi in the grid cases: there a pixel is one dot position, and the pins stand
    // 1/72 inch apart whatever the column density.
    int y_dpi;
  };
  const Case kCases[] = {
      {"360 dpi by default", {}, 3060, 360, 360},
      {"720 dpi", {"--dpi=720"}, 6120, 720, 720},
      {"300 dpi", {"--dpi=300"}, 2550, 300, 300},
      {"60 dpi", {"--dpi=60"}, 510, 60, 60},
      {"1439 dpi", {"--dpi=1439"}, 12232, 1439, 1439},
      {"grid of a 60 dpi image", {"--grid"}, 510, 60, 72},
      {"grid forced to 120 dpi", {"--grid=120"}, 1020, 120, 72},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.push_back(printout.string());
    // All cases write the same bars.png, so the test must stop here on a failure; going on would
    // measure the picture of the case before.
    ASSERT_EQ(run(args), 0) << err_;
    const PngPixels png = read_png(dir_ / "bars.png");
    ASSERT_TRUE(png.read);
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.x_ppm, pixels_per_metre(c.x_dpi));
    EXPECT_EQ(png.y_ppm, pixels_per_metre(c.y_dpi));
  }
  // The conversion rounds to the nearest whole number: 360 / 0.0254 = 14173.2 goes down and 72 /
  // 0.0254 = 2834.6 goes up.
  EXPECT_EQ(pixels_per_metre(360), 14173u);
  EXPECT_EQ(pixels_per_metre(72), 2835u);
}

TEST_F(PreviewTool, OneCpuWritesTheSamePictureAsMany) {
  // A colour page of many segments' data: packed by threads when the process
  // may use several CPUs, on the drawing thread when it may use one.
  std::string stream;
  for (int line = 0; line < 60; ++line) {
    std::string columns(960, '\0');
    for (std::size_t i = 0; i < columns.size(); ++i) {
      columns[i] = static_cast<char>((line * 37 + static_cast<int>(i) * 11) & 0xFF);
    }
    stream +=
        esc("r") + bytes({static_cast<unsigned char>(line % 7)}) + image('L', columns) + "\r\n";
  }
  const fs::path printout = write("colours.prn", stream);
  {
    // The guard lives for this block, so the second run below is made after it is gone. Without
    // the check on pinned(), a failed pinning would compare two runs made under the same
    // conditions.
    const test_support::OnOneCpu one_cpu;
    ASSERT_TRUE(one_cpu.pinned());
    ASSERT_EQ(run({printout.string(), (dir_ / "one.png").string()}), 0) << err_;
  }
  ASSERT_EQ(run({printout.string(), (dir_ / "many.png").string()}), 0) << err_;
  const PngPixels png = read_png(dir_ / "one.png");
  ASSERT_TRUE(png.read);
  EXPECT_TRUE(png.colour);
  // Makes sure the picture is large enough for the comparison to mean something. A row of 3060 RGB
  // pixels takes 9180 bytes, so 457 rows pass 4 MiB, and sixty lines of a sixth of an inch make
  // about 3600 rows.
  EXPECT_GT(png.rgb.size(), std::size_t{4} << 20);  // several segments
  auto file_bytes = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Compares the files and not just their pixels, so the compressed data must also be the same
  // however the work was divided. Plain EXPECT_TRUE keeps a failure from printing megabytes of
  // picture.
  EXPECT_TRUE(file_bytes(dir_ / "one.png") == file_bytes(dir_ / "many.png"));
}

// Sparse dots whose ink overlaps in part: every grey from paper to black,
// in black alone or in the ribbon's colours.
std::string overlapping_dots(bool colour) {
  std::string stream;
  for (int line = 0; line < 12; ++line) {
    std::string columns(480, '\0');
    for (std::size_t i = 0; i < columns.size(); ++i) {
      columns[i] = static_cast<char>((line * 53 + static_cast<int>(i) * 29) % 256 & 0x55);
    }
    if (colour) stream += esc("r") + bytes({static_cast<unsigned char>(line % 7)});
    // The step is 7/216 inch while the pins are 3/216 apart. As 7 is no multiple of 3, the next
    // pass falls between the rows of the last one and the dots overlap in part, which makes the
    // middle greys.
    stream += image('L', columns) + esc("J\x07");
  }
  return stream;
}

TEST_F(PreviewTool, MonoPicturesAreTheGreyOnesCutAtHalfDark) {
  // Over a width that is no whole number of bytes at 72 dpi (612 pixels);
  // at 100 dpi a dot row's bytes start at fractions of a pixel, at 360 and
  // 720 on whole ones.
  const std::string grey_stream = overlapping_dots(false);
  const std::string colour_stream = overlapping_dots(true);
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> options;
  };
  const Case kCases[] = {
      {"grey at 360 dpi", grey_stream, {}},
      {"grey at 72 dpi", grey_stream, {"--dpi=72"}},
      {"grey at 100 dpi", grey_stream, {"--dpi=100"}},
      {"grey at 720 dpi", grey_stream, {"--dpi=720"}},
      {"colour, by its luma", colour_stream, {}},
      {"colour at 100 dpi", colour_stream, {"--dpi=100"}},
      {"grid", grey_stream, {"--grid"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path printout = write("page.prn", c.stream);
    std::vector<std::string> args = c.options;
    // The picture's path must come last, because the second run reuses these arguments and
    // replaces args.back().
    args.insert(args.end(), {printout.string(), (dir_ / "full.png").string()});
    ASSERT_EQ(run(args), 0) << err_;
    args.back() = (dir_ / "mono.png").string();
    args.insert(args.begin(), "--mono");
    ASSERT_EQ(run(args), 0) << err_;
    const PngPixels full = read_png(dir_ / "full.png");
    const PngPixels mono = read_png(dir_ / "mono.png");
    ASSERT_TRUE(full.read && mono.read);
    // Equal sizes are asserted first because the loop below uses one index for both pictures.
    ASSERT_EQ(mono.width, full.width);
    ASSERT_EQ(mono.height, full.height);
    EXPECT_FALSE(mono.colour);
    EXPECT_EQ(mono.x_ppm, full.x_ppm);
    // IHDR's bit depth, byte 24 of the file: 1.
    std::ifstream in(dir_ / "mono.png", std::ios::binary);
    const std::string head((std::istreambuf_iterator<char>(in)), {});
    // IHDR is the first chunk: 8 bytes of signature, 4 of length, 4 of type, 4 of width and 4 of
    // height put the bit depth at byte 24 and the colour type at byte 25.
    ASSERT_GT(head.size(), 26u);
    EXPECT_EQ(head[24], 1);
    EXPECT_EQ(head[25], 0);  // grey
    std::size_t ink = 0, wrong = 0, near_half = 0;
    for (std::size_t p = 0; p < mono.gray.size(); ++p) {
      int grey = 0;
      if (full.colour) {
        const std::uint8_t* px = &full.rgb[3 * p];
        // The weights add up to 1000, so the cut at a luma of 127.5 is the whole number 127500 and
        // no rounding enters. Pure red gives 299 * 255 = 76245 and becomes black; cyan gives 701 *
        // 255 = 178755 and becomes white.
        grey = 299 * px[0] + 587 * px[1] + 114 * px[2] <= 127500 ? 0 : 255;
      } else {
        grey = full.gray[p];
      }
      // Counts greys from 100 to 155, those near the cut. A colour pixel has already become 0 or
      // 255 above and does not count.
      near_half += grey >= 100 && grey < 156;
      // For grey pictures 127 is the last value that turns black and 128 the first that turns
      // white.
      const int expected = grey <= 127 ? 0 : 255;
      ink += expected == 0;
      wrong += mono.gray[p] != expected;
    }
    // Wrong pixels are counted and reported once, so a picture that is wrong throughout gives one
    // message, not millions.
    EXPECT_EQ(wrong, 0u);
    // Two blank pictures would also agree with each other; this rules them out.
    EXPECT_GT(ink, 0u);
    // The cut is tried where it matters: greys on both sides of it.
    if (!full.colour && c.options.empty()) {
      EXPECT_GT(near_half, 100u);
    }
  }
}

TEST_F(PreviewTool, GridPictureHoldsExactlyTheBitsSent) {
  // Two abutting passes of a 60 dpi image after 7 blank columns.
  const std::string bits = "\x81\x42\x24\x18\xff\x01\x80\x55";
  const fs::path printout =
      write("bits.prn", esc("A\x08") + image('K', fill(7, 0) + bits) + "\r\n" + image('K', bits));
  ASSERT_EQ(run({"--grid", printout.string(), (dir_ / "bits-grid.png").string()}), 0) << err_;
  const PngPixels png = read_png(dir_ / "bits-grid.png");
  ASSERT_TRUE(png.read);
  // The strip starts 1/4 inch (18 pin rows) above the first dot row.
  for (int row = 0; row < png.height; ++row) {
    for (int column = 0; column < png.width; ++column) {
      // Negative above the first dot row and 16 or more below the last; both ranges, like the
      // columns outside the image, must be blank.
      const int pin_row = row - 18;
      bool sent = false;
      if (pin_row >= 0 && pin_row < 16) {
        const int pass = pin_row / 8;
        const int first = pass == 0 ? 7 : 0;
        if (column >= first && column < first + 8) {
          sent = static_cast<unsigned char>(bits[column - first]) & (0x80 >> (pin_row % 8));
        }
      }
      // Checks ink and paper alike, so a stray dot fails as surely as a missing one. The fatal
      // form ends the test at the first wrong pixel and names its place.
      ASSERT_EQ(png.gray[std::size_t(row) * png.width + column] == 0, sent)
          << "row " << row << ", column " << column;
    }
  }
}

TEST_F(PreviewTool, LetterPagesAreNumberedFiles) {
  const std::string mark = image('L', "\xff");
  // Each mark is followed by a form feed. The last one leaves nothing after it, and the checks
  // below demand that it does not produce an empty third page.
  const fs::path printout = write("pages.prn", mark + "\f" + mark + "\f");
  ASSERT_EQ(run({"--page", "letter", printout.string(), (dir_ / "out.png").string()}), 0) << err_;
  EXPECT_TRUE(fs::exists(dir_ / "out-1.png"));
  EXPECT_TRUE(fs::exists(dir_ / "out-2.png"));
  EXPECT_FALSE(fs::exists(dir_ / "out-3.png"));
  // With pages, the name given is a pattern for the numbered files and no picture is written under
  // it.
  EXPECT_FALSE(fs::exists(dir_ / "out.png"));
  const PngPixels page = read_png(dir_ / "out-2.png");
  EXPECT_EQ(page.height, 11 * 360);
}

TEST_F(PreviewTool, ClippedColumnsAreReportedOnStderr) {
  // ESC L places 120 columns to the inch. A line of 8 inches takes 8 * 120 = 960 steps, and the
  // column exactly at 8.0 inches still prints, so 961 of the 1000 columns fit and 39 are lost.
  const fs::path printout = write("wide.prn", image('L', fill(1000, 0xFF)));
  EXPECT_EQ(run({printout.string()}), 0);
  EXPECT_NE(err_.find("wide.prn: byte 0: 39 image columns lay past the right end"),
            std::string::npos)
      << err_;
}

// The peak memory (kilobytes) of the tool run in a child process, and its
// exit status.
struct ChildRun {
  // Stays -1 when the fork fails or the child is ended by a signal, so a crash cannot be taken for
  // an exit status of the tool.
  int status = -1;
  long peak_kb = 0;
};
// Peak memory is a figure for a whole process that does not go down again, so each measurement
// gets a child of its own. wait4() returns the usage of exactly that child; on Linux ru_maxrss is
// in kilobytes.
ChildRun run_in_child(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::ostringstream out, err;
    // Leaves without running exit handlers or flushing inherited stdio buffers, so the child does
    // not repeat output or clean-up that belongs to the parent. The tool's messages are dropped
    // with it.
    _exit(run_preview_tool(args, out, err));
  }
  ChildRun run;
  int status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
    run.peak_kb = usage.ru_maxrss;
  }
  return run;
}

// Hands the text back unchanged and puts the number of newline characters in `count`; a last line
// without its newline is not counted, so "a\nb" gives 1.
std::string lines_of(const std::string& text, std::size_t* count) {
  *count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text;
}

// Printouts that grow the dots without end: the memory stays the same.
TEST_F(PreviewTool, MemoryStaysSmallWhateverThePrintout) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own memory would be measured";
#endif
  std::string overprinted_text, overprinted_images, noise;
  while (overprinted_text.size() < (1 << 20)) overprinted_text += std::string(80, '#') + "\r";
  // The carriage return without a line feed keeps all passes on the same line, so dots pile up
  // while the paper does not grow.
  while (overprinted_images.size() < (1 << 20))
    overprinted_images += image('L', fill(960, 0xff)) + "\r";
  std::uint32_t seed = 1;
  while (noise.size() < (1 << 20)) {
    // A fixed seed and unsigned arithmetic, which wraps modulo 2^32, give the same noise on each
    // run. The first step yields 1103527590, whose bits 16 to 23 are 0xC6, the first byte of the
    // stream.
    seed = seed * 1103515245u + 12345u;
    noise += static_cast<char>(seed >> 16);
  }
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> options;
  };
  const Case kCases[] = {
      {"1 MB of # printed over itself", overprinted_text, {}},
      {"1 MB of ESC L images printed over each other", overprinted_images, {}},
      {"1 MB of noise, letter pages", noise, {"--grid", "--page", "letter"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.push_back(write("big.prn", c.stream).string());
    args.push_back((dir_ / "big.png").string());
    const ChildRun run = run_in_child(args);
    // Status 1 is accepted because noise may hold enough form feeds to reach the page limit; a
    // usage error or a crash still fails.
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
    // 64 * 1024 kilobytes is 64 MiB, one limit for all cases.
    EXPECT_LT(run.peak_kb, 64 * 1024);
  }
}

// Faults an outside check of the tool found, grouped by what they are about.
// Each case runs one printout into a folder emptied first, as out.png
// (out-N.png for page N), and says its exit status and what stderr holds.
struct PrintoutCase {
  const char* name;
  std::string stream;
  std::vector<std::string> options;
  int status;
  // Each text must occur somewhere in stderr; their order is not checked.
  std::vector<std::string> says;  // on stderr, each
  // The exact number of lines, so that a message the case does not list makes it fail even when
  // all listed texts are there.
  std::size_t lines;              // of stderr
};

// Adds to the base fixture a run that takes a whole case: input, options, and what must come out.
class PreviewPrintout : public PreviewTool {
 protected:
  // Runs the case and checks its status and stderr.
  void print(const PrintoutCase& c) {
    // Emptying the folder before each run is what gives exists() its meaning: a picture found
    // afterwards was made by this case, and a missing one was not left over from another.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::vector<std::string> args = c.options;
    args.push_back(write("in.prn", c.stream).string());
    args.push_back((dir_ / "out.png").string());
    EXPECT_EQ(run(args), c.status) << err_;
    for (const std::string& text : c.says) {
      EXPECT_NE(err_.find(text), std::string::npos) << "no \"" << text << "\" on stderr:\n" << err_;
    }
    std::size_t lines = 0;
    lines_of(err_, &lines);
    EXPECT_EQ(lines, c.lines) << err_;
  }

  bool exists(const char* name) const { return fs::exists(dir_ / name); }
};

TEST_F(PreviewPrintout, PagesStopAtTheLimitWithOneLineAndStatusOne) {
  struct Case {
    PrintoutCase printout;
    // The pair marks the limit from both sides: the page at the limit must be there, and the one
    // after it must not.
    const char* last_page;
    const char* first_page_not_written;
  };
  // 2000 form feeds end 2000 pages, and the X puts ink on one more, hence 2001 in the message; the
  // 20 form feeds of the second case likewise run well past its limit of 3.
  const Case kCases[] = {
      {{"2,000 form feeds and an X: 100 pages by default",
        std::string(2000, '\f') + "X",
        {"--grid", "--page", "letter"},
        1,
        {"stopped after 100 pages (--max-pages); the printout has 2001"},
        1},
       "out-100.png",
       "out-101.png"},
      {{"--max-pages 3",
        std::string(20, '\f') + "X",
        {"--grid", "--page", "letter", "--max-pages", "3"},
        1,
        {"stopped after 3 pages"},
        1},
       "out-3.png",
       "out-4.png"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.printout.name);
    print(c.printout);
    EXPECT_TRUE(exists(c.last_page)) << c.last_page;
    EXPECT_FALSE(exists(c.first_page_not_written)) << c.first_page_not_written;
  }
}

TEST_F(PreviewPrintout, WarningsOfOneKindShareOneLine) {
  std::string sixty_warnings;
  // Each ESC E takes two bytes, so sixty of them fill bytes 0 to 119 and the broken image starts
  // at byte 120, the place the second message names.
  for (int i = 0; i < 60; ++i) sixty_warnings += esc("E");
  // The column count is sent low byte first: 0x10, then 0, which makes 16, followed by a single
  // column. The zero goes through bytes() because a C string would end at it.
  sixty_warnings += esc("K\x10") + bytes({0, 0xff});
  // In the second case 0x57 is 87 characters, 8.7 inches at ten to the inch. ESC K places 60
  // columns to the inch, so 480 + 1 columns fit in 8 inches and 9 of the 490 are lost.
  const PrintoutCase kCases[] = {
      {"60 warnings of one kind and a stream that ends inside an image: two lines",
       sixty_warnings,
       {},
       0,
       {"byte 0: ESC E (27 69) is not drawn; skipped it and its 0 parameter bytes (60 times in "
        "all)",
        "byte 120: the stream ends inside an image of 16 columns, after 1 of them"},
       2},
      {"ESC Q 87 and 255: the line ends at 8 inches, one warning",
       esc("Q\x57") + esc("Q\xff") + image('K', fill(490, 0x80)),
       {"--grid"},
       0,
       {"ESC Q (27 81) 87 puts the right margin at 8.7 inches", "(2 times in all)",
        "9 image columns lay past the right end"},
       2},
  };
  for (const PrintoutCase& c : kCases) {
    SCOPED_TRACE(c.name);
    print(c);
  }
}

TEST_F(PreviewPrintout, TabToTheStopAtTheRightMarginPrintsAtEightInches) {
  // The stop is at character 80, which is 8.0 inches at ten to the inch; the 0 ends the list of
  // stops. The first image moves the head to column 1, so the second can only reach column 480
  // through the tab.
  print({"a tab to the stop at the right margin prints at 8.0 inches",
         esc("D") + bytes({80, 0}) + image('K', "\xff") + "\t" + image('K', "\xff"),
         {"--grid"},
         0,
         {},
         0});
  const PngPixels png = read_png(dir_ / "out.png");
  ASSERT_TRUE(png.read);
  // 60 dpi grid: the column at 8.0 inches is 480. The strip begins 1/4 inch
  // (18 pin rows) above the first dot.
  const std::size_t row = 18 * static_cast<std::size_t>(png.width);
  // Covers the furthest pixel read below, at row + 480.
  ASSERT_GT(png.gray.size(), row + 480);
  EXPECT_EQ(png.gray[row], 0) << "the first image at column 0";
  EXPECT_EQ(png.gray[row + 1], 255) << "nothing between the two images";
  EXPECT_EQ(png.gray[row + 480], 0) << "the second image at 8.0 inches";
}

TEST_F(PreviewPrintout, StrictPassesControlCodesAndFailsOnAnyWarning) {
  struct Case {
    PrintoutCase printout;
    // Tells the two outcomes apart on disk: with --strict a warning must stop the tool before it
    // leaves a picture.
    bool picture;  // out.png written
  };
  // The second case expects two lines, the warning itself and the summary that counts it.
  const Case kCases[] = {
      {{"DC1, CAN and ESC U pass --strict",
        "\x11\x18" + esc("U\x01") + image('K', "\xff"),
        {"--strict"},
        0,
        {},
        0},
       true},
      {{"--strict fails on any warning and writes nothing",
        image('L', fill(1000, 0xff)),
        {"--strict"},
        2,
        {"39 image columns lay past", "--strict: 1 warning; no picture written"},
        2},
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.printout.name);
    print(c.printout);
    EXPECT_EQ(exists("out.png"), c.picture);
  }
}

TEST_F(PreviewPrintout, RibbonColoursMakeAnRgbPictureAndNoColourAGreyOne) {
  // Four images of one column each, printed side by side, put one colour in each of the columns 0
  // to 3. The last command is built with bytes() because its parameter is a zero byte.
  print({"ESC r: an RGB picture in the ribbon's colours",
         esc("r\x01") + image('K', "\xff") + esc("r\x02") + image('K', "\xff") + esc("r\x05") +
             image('K', "\xff") + (esc("r") + bytes({0})) + image('K', "\xff"),
         {"--grid"},
         0,
         {},
         0});
  const PngPixels png = read_png(dir_ / "out.png");
  ASSERT_TRUE(png.read);
  ASSERT_TRUE(png.colour);
  // The first dot row is 18 pin rows down, and each pixel takes three bytes.
  const std::size_t row = static_cast<std::size_t>(png.width) * 18 * 3;  // first dot row
  ASSERT_GE(png.rgb.size(), row + std::size_t{15});  // five dot columns of three bytes
  auto at = [&](int column) {
    const std::uint8_t* p = png.rgb.data() + row + 3 * static_cast<std::size_t>(column);
    // Widened to int so that a failure prints numbers and not characters.
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  using Rgb = std::array<int, 3>;
  EXPECT_EQ(at(0), (Rgb{255, 0, 255})) << "ESC r 1";
  EXPECT_EQ(at(1), (Rgb{0, 255, 255})) << "ESC r 2";
  EXPECT_EQ(at(2), (Rgb{255, 0, 0})) << "ESC r 5";
  EXPECT_EQ(at(3), (Rgb{0, 0, 0})) << "ESC r 0";
  EXPECT_EQ(at(4), (Rgb{255, 255, 255})) << "no dot";

  // ESC r 0 selects black, so a colour command alone must not make the picture RGB; a colour other
  // than black has to be printed.
  print({"no colour: a grey picture", (esc("r") + bytes({0})) + image('K', "\xff"), {}, 0, {}, 0});
  const PngPixels grey = read_png(dir_ / "out.png");
  ASSERT_TRUE(grey.read);
  EXPECT_FALSE(grey.colour);
}

TEST_F(PreviewPrintout, FormLengthInInchesSetsThePages) {
  print({"ESC C NUL 6: FF and the pages follow the 6-inch form",
         esc("C") + bytes({0, 6}) + image('K', "\xff") + "\f" + image('K', "\xff"),
         {"--page", "letter"},
         0,
         {},
         0});
  const PngPixels page2 = read_png(dir_ / "out-2.png");
  ASSERT_TRUE(page2.read);
  // 6 inches at 360 dpi are 2160 rows, where a letter page would have 11 * 360 = 3960.
  EXPECT_EQ(page2.height, 6 * 360);
  EXPECT_FALSE(exists("out-3.png"));
  // Pin rows are 1/72 inch apart, 5 pixels at 360 dpi, so row 2 is the middle of the first pin
  // row, where the dot is dark. The check covers the pixel at the start of that row.
  ASSERT_GT(page2.gray.size(), std::size_t(page2.width) * 2);
  EXPECT_LT(page2.gray[std::size_t(page2.width) * 2], 128)
      << "the second image's dot at the top of page 2";
}

// The output path is treated with care: never the printout, never half a
// picture, never anything removed that the tool did not make.
TEST_F(PreviewTool, WritesOnlyWhatItMayAndRemovesOnlyWhatItMade) {
  const std::string stream = image('K', fill(60, 0xff));
  const fs::path printout = write("flag.prn", stream);
  auto read_back = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Compares the whole folder with the names given, so a temporary file left behind fails as much
  // as a missing picture.
  auto only = [&](const std::set<std::string>& names) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.insert(entry.path().filename());
    return found == names;
  };

  // The printout named as the picture, directly and through a link.
  EXPECT_EQ(run({printout.string(), printout.string()}), 1);
  EXPECT_NE(err_.find("it is the printout itself"), std::string::npos) << err_;
  // The link has another name but leads to the same file, so a comparison of path texts would not
  // notice that the printout is about to be overwritten.
  fs::create_symlink(printout, dir_ / "link.png");
  EXPECT_EQ(run({printout.string(), (dir_ / "link.png").string()}), 1);
  // Read after both refused runs, so it covers the direct name and the link.
  EXPECT_EQ(read_back(printout), stream);
  fs::remove(dir_ / "link.png");

  // A device that fails every write, through a link: the error is told, and
  // the device and the link stay.
  fs::create_symlink("/dev/full", dir_ / "myfull");
  // On Linux /dev/full accepts being opened and fails each write for lack of space, so the error
  // comes up while the picture is being written.
  EXPECT_EQ(run({printout.string(), (dir_ / "myfull").string()}), 1);
  EXPECT_NE(err_.find("cannot write"), std::string::npos) << err_;
  EXPECT_TRUE(fs::is_symlink(dir_ / "myfull"));
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  EXPECT_TRUE(only({"flag.prn", "myfull"}));
  fs::remove(dir_ / "myfull");

  // A picture written over an old one: whole, and no temporary file left.
  std::ofstream(dir_ / "flag.png") << "old";
  ASSERT_EQ(run({printout.string()}), 0) << err_;
  // The text "old" is no PNG, so a successful read shows that the file was really replaced.
  EXPECT_TRUE(read_png(dir_ / "flag.png").read);
  EXPECT_TRUE(only({"flag.prn", "flag.png"}));
  // A link to a picture: the picture is replaced, the link stays.
  fs::create_symlink(dir_ / "flag.png", dir_ / "alias.png");
  ASSERT_EQ(run({printout.string(), (dir_ / "alias.png").string()}), 0) << err_;
  EXPECT_TRUE(fs::is_symlink(dir_ / "alias.png"));
  EXPECT_TRUE(only({"flag.prn", "flag.png", "alias.png"}));
}

// --- The round trip through Ghostscript's 9-pin devices -------------------

// A PNM file (P4 bitmap or P6 colour) as Ghostscript writes it: the inked
// pixels and their colour (0xRRGGBB; black for a bitmap).
std::map<std::pair<int, int>, std::uint32_t> read_pnm_ink(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::size_t at = 0;
  // Skips blanks and # comments, returns the next word and leaves `at` on the blank that ends it.
  // That position matters for the step from the header to the pixels.
  auto token = [&] {
    while (at < bytes.size()) {
      if (bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
      } else if (std::isspace(static_cast<unsigned char>(bytes[at]))) {
        ++at;
      } else {
        break;
      }
    }
    const std::size_t start = at;
    while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    return bytes.substr(start, at - start);
  };
  std::map<std::pair<int, int>, std::uint32_t> ink;
  const std::string magic = token();
  const int width = std::stoi(token());
  const int height = std::stoi(token());
  if (magic == "P6") token();  // the largest value
  // Exactly one byte is skipped: the pixels follow at once, and their first byte may have the
  // value of a blank or of '#'.
  ++at;                        // one blank after the header
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // P4 packs eight pixels to a byte, the highest bit on the left and 1 for black, and pads
      // each row to a whole byte. Pixel 9 of a row is bit 0x40 of its second byte.
      if (magic == "P4") {
        const auto byte =
            static_cast<unsigned char>(bytes[at + std::size_t(y) * ((width + 7) / 8) + x / 8]);
        if (byte & (0x80 >> (x % 8))) ink[{x, y}] = 0;
      } else {
        const std::size_t p = at + (std::size_t(y) * width + x) * 3;
        const std::uint32_t rgb = static_cast<unsigned char>(bytes[p]) << 16 |
                                  static_cast<unsigned char>(bytes[p + 1]) << 8 |
                                  static_cast<unsigned char>(bytes[p + 2]);
        // White is left out of the map, so that blank paper of any size does not count in a
        // comparison.
        if (rgb != 0xFFFFFF) ink[{x, y}] = rgb;
      }
    }
  }
  return ink;
}

// Builds the same kind of map as read_pnm_ink(), so the two can be compared with ==. A grey is
// repeated in all three channels: 0x80 becomes 0x808080, and black becomes 0 as in a bitmap.
std::map<std::pair<int, int>, std::uint32_t> png_ink(const PngPixels& png) {
  std::map<std::pair<int, int>, std::uint32_t> ink;
  for (int y = 0; y < png.height; ++y) {
    for (int x = 0; x < png.width; ++x) {
      const std::size_t i = std::size_t(y) * png.width + x;
      std::uint32_t rgb = 0xFFFFFF;
      if (png.colour) {
        rgb = png.rgb[3 * i] << 16 | png.rgb[3 * i + 1] << 8 | png.rgb[3 * i + 2];
      } else if (png.gray[i] != 255) {
        rgb = png.gray[i] * 0x010101u;
      }
      if (rgb != 0xFFFFFF) ink[{x, y}] = rgb;
    }
  }
  return ink;
}

// Moved so that the top left corner of the ink's bounding box is at 0, 0.
std::map<std::pair<int, int>, std::uint32_t> from_corner(
    const std::map<std::pair<int, int>, std::uint32_t>& ink) {
  // Removes the offset that margins and paper put before the first ink, which differs between a
  // printer stream and a raster. Ink at (7, 18) and (9, 20) moves to (0, 0) and (2, 2); without
  // ink the result is an empty map.
  int left = INT_MAX, top = INT_MAX;
  for (const auto& [xy, rgb] : ink) {
    left = std::min(left, xy.first);
    top = std::min(top, xy.second);
  }
  std::map<std::pair<int, int>, std::uint32_t> moved;
  for (const auto& [xy, rgb] : ink) moved[{xy.first - left, xy.second - top}] = rgb;
  return moved;
}

// Pages of the test's own, each a picture drawn by the image operator at one
// picture pixel a device pixel (so that the device's own margins cannot move
// an edge): shapes (a bar, a disc, a slanting line), noise, and for the
// colour device bars and a disc in the ribbon's seven colours. `colour`
// gives 0xRRGGBB for a pixel, white for none.
std::string picture_page(int x_dpi, int y_dpi, bool rgb,
                         const std::function<std::uint32_t(int, int)>& colour) {
  // The width must stay a multiple of 8, because the bitmap branch packs eight pixels to a byte
  // and does not pad. The colour picture is one PostScript string of 160 * 120 * 3 = 57600 bytes,
  // which is under the language's usual limit of 65535.
  constexpr int kWidth = 160, kHeight = 120;
  std::string hex;
  // Keeps the low eight bits, so a colour can be passed merely shifted, without masking each
  // channel first.
  auto put = [&](unsigned byte) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", byte & 0xFF);
    hex += two;
  };
  for (int y = 0; y < kHeight; ++y) {
    if (rgb) {
      for (int x = 0; x < kWidth; ++x) {
        const std::uint32_t c = colour(x, y);
        put(c >> 16), put(c >> 8), put(c);
      }
    } else {
      for (int x = 0; x < kWidth; x += 8) {
        unsigned byte = 0;
        for (int i = 0; i < 8; ++i) {
          if (colour(x + i, y) == 0xFFFFFF) byte |= 0x80u >> i;  // 1 is white
        }
        put(byte);
      }
    }
  }
  // The size in points that gives one picture pixel per device pixel: at 120 by 72 dpi, 160 pixels
  // are 96 points wide and 120 pixels are 120 points high.
  const double width_pt = kWidth * 72.0 / x_dpi, height_pt = kHeight * 72.0 / y_dpi;
  const std::string size = std::to_string(kWidth) + " " + std::to_string(kHeight);
  // The negative height turns the picture over: PostScript counts upwards from the bottom, while
  // the rows here are given from the top.
  const std::string matrix = "[" + std::to_string(kWidth) + " 0 0 -" + std::to_string(kHeight) +
                             " 0 " + std::to_string(kHeight) + "]";
  return "%!\n144 432 translate " + std::to_string(width_pt) + " " + std::to_string(height_pt) +
         " scale\n" + size + (rgb ? " 8 " : " 1 ") + matrix + " {<" + hex + ">}" +
         (rgb ? " false 3 colorimage" : " image") + "\nshowpage\n";
}

// Shapes that show different mistakes: straight edges for shifts, a disc for wrong proportions, a
// slanting line for passes out of step. The disc reaches from x = 76 to 144 and y = 26 to 94,
// inside the 160 by 120 picture.
std::uint32_t shapes(int x, int y) {
  const bool bar = x >= 10 && x < 70 && y >= 5 && y < 25;
  const bool disc = (x - 110) * (x - 110) + (y - 60) * (y - 60) < 35 * 35;
  const bool line = std::abs(2 * x - 3 * y) < 3 && y > 40;
  return bar || disc || line ? 0 : 0xFFFFFF;
}

// Mixes the coordinates into one bit, so the same pixel has the same value on each call and at
// each resolution. About half the dots are inked, without a pattern that could hide a shift.
std::uint32_t noise(int x, int y) {
  std::uint32_t v = static_cast<std::uint32_t>(x * 7919 + y * 104729);
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return (v & 1) ? 0 : 0xFFFFFF;
}

std::uint32_t ribbon_colours(int x, int y) {
  static const std::uint32_t kColours[] = {0x000000, 0xFF00FF, 0x00FFFF, 0x0000FF,
                                           0xFFFF00, 0xFF0000, 0x00FF00};
  // Bars of 15 pixels, 20 apart. The test x / 20 < 7 comes before the table is read: x runs up to
  // 159, and 140 and above would ask for an eighth colour.
  if (y < 40) return x / 20 < 7 && x % 20 < 15 ? kColours[x / 20] : 0xFFFFFF;
  return (x - 60) * (x - 60) + (y - 80) * (y - 80) < 30 * 30 ? 0xFF0000 : 0xFFFFFF;
}

// A decoder of its own for the commands Ghostscript's 9-pin devices send:
// the dots of a stream at 1/720 by 1/216 inch, with their colour, for the
// devices whose streams do not reproduce the page raster (eps9mid leaves a
// row in three out, okiibm's passes at 216 dpi stand 0, 2 and 3/216 apart).
std::map<std::pair<int, int>, std::uint32_t> decode_ghostscript_stream(const std::string& s) {
  static const std::uint32_t kRgb[] = {0x000000, 0xFF00FF, 0x00FFFF, 0x0000FF,
                                       0xFFFF00, 0xFF0000, 0x00FF00};
  // The step between columns in 1/720 inch, indexed by the mode of ESC *: 12 is 60 dpi, 6 is 120,
  // 3 is 240. K, L, Y and Z are short forms of modes 0 to 3.
  static const int kPitch[] = {12, 6, 6, 3, 9, 10, 8, 5};
  std::map<std::pair<int, int>, std::uint32_t> dots;
  std::vector<int> tabs;
  // x counts 1/720 inch and y counts 1/216 inch, units in which the column steps and paper feeds
  // handled here are whole numbers.
  int x = 0, y = 0, colour = 0;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  for (std::size_t i = 0; i < s.size();) {
    // Outside a command, CR and TAB are the bytes with an effect; others, line feeds among them,
    // are passed over, so y grows through ESC J alone.
    const unsigned char b = at(i++);
    if (b == '\r') x = 0;
    if (b == '\t') {
      for (int stop : tabs) {
        // A stop is a character position at ten to the inch, or 72/720 inch each: stop 80 is x =
        // 5760. The first stop beyond the head is taken, which relies on the list being in rising
        // order; with none beyond it, the head stays.
        if (stop * 72 > x) {
          x = stop * 72;
          break;
        }
      }
    }
    if (b != 27) continue;
    const unsigned char c = at(i++);
    int pitch = 0;
    if (c == 'J') y += at(i++);
    if (c == 'r') colour = at(i++);
    // The parameter has no effect here but must be skipped, or it would be read as the next byte
    // of the stream.
    if (c == 'l' || c == 'Q' || c == 'U' || c == '3') ++i;
    if (c == 'D') {
      tabs.clear();
      while (at(i) != 0) tabs.push_back(at(i++));
      ++i;
    }
    if (c == 'K' || c == 'L' || c == 'Y' || c == 'Z')
      pitch = kPitch[std::string_view("KLYZ").find(static_cast<char>(c))];
    if (c == '*') pitch = kPitch[at(i++)];
    // A pitch still at 0 means the command carried no image, so no column count follows.
    if (pitch == 0) continue;
    const int n = at(i) + 256 * at(i + 1);
    i += 2;
    for (int column = 0; column < n; ++column, x += pitch) {
      for (int pin = 0; pin < 8; ++pin) {
        // x moves on for columns past the edge too, but dots are kept up to 5760, which is 8
        // inches with the edge included, the same limit the tool applies.
        if (at(i + column) & (0x80 >> pin) && x <= 5760) {
          // Finds the dot or creates it in one step. A dot struck twice keeps the channels both
          // inks leave: magenta 0xFF00FF and yellow 0xFFFF00 give red, 0xFF0000. The factor 3 is
          // the pin distance, 3/216 = 1/72 inch.
          auto [it, fresh] = dots.try_emplace({x, y + 3 * pin}, kRgb[colour]);
          // Colours struck over each other: the bands' inks take away together.
          if (!fresh) it->second &= kRgb[colour];
        }
      }
    }
    i += static_cast<std::size_t>(n);
  }
  return dots;
}

// FNV-1a over a picture's size and pixels, folded into `digest`.
void fold_picture(const PngPixels& png, std::uint64_t* digest) {
  auto fold = [&](std::uint8_t byte) { *digest = (*digest ^ byte) * 0x100000001B3u; };
  // The size and the number of channels go in first, so the same bytes in another shape give
  // another digest. Each number is fed as four bytes, the lowest first: 3060 goes in as F4, 0B,
  // 00, 00.
  for (const int n : {png.width, png.height, png.colour ? 3 : 1}) {
    for (int shift = 0; shift < 32; shift += 8) fold(static_cast<std::uint8_t>(n >> shift));
  }
  for (const std::uint8_t byte : png.colour ? png.rgb : png.gray) fold(byte);
}

// Ghostscript's 9-pin devices, each at the resolutions it sends with 9-pin
// densities, and the digest of the ink pictures of its streams, as the
// renderer drew them before its file split and the writer's change of
// packing, with Ghostscript 10.00.0's streams (other versions send other
// bytes).
struct GhostscriptDevice {
  const char* name;
  std::vector<std::pair<int, int>> resolutions;
  bool colour;
  // Where this is false, only this file's decoder is used as the reference, and no raster of the
  // page is made.
  bool raster;  // the stream reproduces the page raster at these resolutions
  // One value for all resolutions and pages of the entry, folded in the order the test visits
  // them; changing that order, a page or a resolution changes it.
  std::uint64_t ink_digest;
};
// okiibm has two entries because its 216 dpi stream does not reproduce the raster while its 72 dpi
// streams do, and the flag holds for a whole entry.
const GhostscriptDevice kGhostscriptDevices[] = {
    {"epson", {{60, 72}, {120, 72}, {240, 72}}, false, true, 0x228B1BD8B8D47237u},
    {"eps9high", {{60, 216}, {120, 216}, {240, 216}}, false, true, 0x58E3ED1FDB6D4162u},
    {"eps9mid", {{60, 72}, {120, 72}, {240, 216}}, false, false, 0x2447DC9663DD61B4u},
    {"ibmpro", {{60, 72}, {120, 72}, {240, 72}}, false, true, 0x3650F3A30D69E503u},
    {"okiibm", {{60, 72}, {120, 72}, {240, 72}}, false, true, 0xEE4CCECD4D70D625u},
    {"okiibm", {{120, 216}}, false, false, 0x11F5BAD5DB4A6985u},
    {"epsonc", {{60, 72}, {120, 72}, {240, 72}}, true, true, 0x8DC869EE54FE9420u},
};
constexpr const char* kDigestGhostscript = "10.00.0";

// Each device a case of its own (they run side by side).
class PreviewToolGhostscript : public PreviewTool,
                               public ::testing::WithParamInterface<std::size_t> {};

// Sends each page through a chain of checks: the tool's grid picture against the decoder, then
// against Ghostscript's raster where the device allows it, and last the inked letter page against
// the renderer called directly.
TEST_P(PreviewToolGhostscript, GhostscriptsNinePinDevicesRoundTripDotForDot) {
  if (std::system("command -v gs >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "Ghostscript (gs) is not installed; scripts/install-deps --test installs it";
  }
  const GhostscriptDevice& device = kGhostscriptDevices[GetParam()];
  auto gs = [&](const std::string& device, int x_dpi, int y_dpi, const fs::path& page,
                const fs::path& out) {
    const std::string command = "gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=" + device + " -r" +
                                std::to_string(x_dpi) + "x" + std::to_string(y_dpi) +
                                " -sOutputFile=" + out.string() + " " + page.string() +
                                " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  std::size_t compared = 0;
  // Carried on from picture to picture, so a single value stands for the whole entry.
  std::uint64_t ink_digest = 0xCBF29CE484222325u;
  {
    for (auto [x_dpi, y_dpi] : device.resolutions) {
      std::vector<std::pair<std::string, std::string>> pages = {
          {"shapes", picture_page(x_dpi, y_dpi, false, shapes)},
          {"noise", picture_page(x_dpi, y_dpi, false, noise)}};
      if (device.colour) {
        pages.push_back({"colours", picture_page(x_dpi, y_dpi, true, ribbon_colours)});
      }
      for (const auto& [page_name, postscript] : pages) {
        SCOPED_TRACE(std::string(device.name) + " " + std::to_string(x_dpi) + "x" +
                     std::to_string(y_dpi) + " " + page_name);
        const fs::path page = write(page_name + ".ps", postscript);
        const fs::path stream = dir_ / "page.prn";
        const fs::path reference = dir_ / "page.pnm";
        ASSERT_TRUE(gs(device.name, x_dpi, y_dpi, page, stream));
        if (device.raster) {
          ASSERT_TRUE(gs(device.colour ? "ppmraw" : "pbmraw", x_dpi, y_dpi, page, reference));
        }
        const fs::path picture = dir_ / "page.png";
        // With the device's own column density as the grid, one pixel stands for one possible dot,
        // which makes an exact comparison possible.
        ASSERT_EQ(run({"--grid=" + std::to_string(x_dpi), stream.string(), picture.string()}), 0)
            << err_;
        const PngPixels png = read_png(picture);
        ASSERT_TRUE(png.read);
        EXPECT_EQ(png.x_ppm, pixels_per_metre(x_dpi));
        EXPECT_EQ(png.colour, page_name == "colours");
        const auto drawn = from_corner(png_ink(png));
        // The picture's dots at 1/720 by 1/216 inch, against the decoder's.
        const int x_step = 720 / x_dpi,
                  y_step = 216 / static_cast<int>(std::lround(png.y_ppm * 0.0254));
        // The steps turn pixels into the decoder's units: 120 dpi gives 720 / 120 = 6. For the
        // rows, 2835 pixels per metre is 72.009 dpi, rounded to 72, and 216 / 72 = 3; without the
        // rounding the division would be off.
        std::map<std::pair<int, int>, std::uint32_t> drawn_dots;
        for (const auto& [xy, rgb] : drawn)
          drawn_dots[{xy.first * x_step, xy.second * y_step}] = rgb;
        std::ifstream in(stream, std::ios::binary);
        const auto decoded = from_corner(
            decode_ghostscript_stream(std::string((std::istreambuf_iterator<char>(in)), {})));
        ASSERT_FALSE(decoded.empty());
        // The number of dots is compared first because it gives a readable message; the comparison
        // of the maps themselves says no more than true or false.
        EXPECT_EQ(drawn_dots.size(), decoded.size());
        EXPECT_TRUE(drawn_dots == decoded);
        if (device.raster) {
          EXPECT_EQ(png.y_ppm, pixels_per_metre(y_dpi));
          const auto expected = from_corner(read_pnm_ink(reference));
          ASSERT_FALSE(expected.empty());
          EXPECT_EQ(drawn.size(), expected.size());
          EXPECT_TRUE(drawn == expected);
        }
        // The same stream drawn in ink, letter pages at 360 dpi: the file
        // holds exactly the pixels the renderer made.
        const fs::path ink_picture = dir_ / "ink.png";
        ASSERT_EQ(run({"--page", "letter", stream.string(), ink_picture.string()}), 0) << err_;
        const PngPixels ink = read_png(dir_ / "ink-1.png");
        ASSERT_TRUE(ink.read);
        std::ifstream again(stream, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(again)), {});
        const Printout printout = interpret_stream(bytes);
        RenderSettings settings;
        settings.paper = Paper::kLetter;
        // The renderer counts pages from 0 and the file names from 1, so this is the page in
        // ink-1.png. Calling it directly leaves the writing of the file as the thing being tested.
        const std::vector<std::uint8_t> rendered = PageRenderer(printout, settings).render(0);
        EXPECT_TRUE(rendered == (ink.colour ? ink.rgb : ink.gray));
        fold_picture(ink, &ink_digest);
        ++compared;
      }
    }
  }
  // Guards against a loop that silently checked less: three resolutions make 6 pictures, or 9 with
  // the colour page.
  EXPECT_EQ(compared, device.resolutions.size() * (device.colour ? 3 : 2));
  std::array<char, 64> version{};
  if (FILE* gs_version = popen("gs --version", "r")) {
    if (std::fgets(version.data(), version.size(), gs_version) == nullptr) version[0] = 0;
    pclose(gs_version);
  }
  // fgets() keeps the newline, so it is part of the comparison. If the version cannot be read the
  // buffer stays empty and the digest is not checked; the dot comparisons above have been made all
  // the same.
  if (std::string(version.data()) == std::string(kDigestGhostscript) + "\n") {
    EXPECT_EQ(ink_digest, device.ink_digest) << std::hex << ink_digest;
  } else {
    std::cout << "[ INFO ] the ink pictures' digest is checked with Ghostscript "
              << kDigestGhostscript << " only; this is " << version.data() << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, PreviewToolGhostscript,
                         ::testing::Range<std::size_t>(0, std::size(kGhostscriptDevices)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           const GhostscriptDevice& device = kGhostscriptDevices[info.param];
                           // Test names must be unique, and okiibm occurs twice; the vertical
                           // resolution of the last pair separates okiibm_72 from okiibm_216.
                           return std::string(device.name) + "_" +
                                  std::to_string(device.resolutions.back().second);
                         });

// The PDF's pages, rasterised at the PNG's resolution, are its PNG pages
// (or its strip), pixel for pixel and at the same place on the sheet.
TEST_F(PreviewTool, PdfPagesAreThePngPagesDotForDot) {
  // Without the rasteriser there is nothing to compare with, so the whole test is skipped; a
  // missing Ghostscript, below, costs just one case.
  if (!test_support::have("pdftoppm")) {
    GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed; scripts/install-deps --test "
                    "installs it";
  }
  const fs::path flag = write("flag.prn", test_support::large_flag_job());
  struct Case {
    const char* name;
    fs::path printout;
    std::vector<std::string> options;
    std::size_t pages;
    double width_in;
  };
  // In black and white, a colour page is cut at its luma in the PDF as in
  // the PNG (lumas between 127.5 and 128 among them).
  const fs::path colour_dots = write("colour.prn", overlapping_dots(true));
  // A vector and not a fixed array, because the Ghostscript case is added when the program is
  // there.
  std::vector<Case> cases = {
      {"the large flag on letter", flag, {}, 1, 8.5},
      {"colour dots in black and white", colour_dots, {"--mono"}, 1, 8.5},
      {"the large flag on A4", flag, {"--paper", "a4"}, 1, 210 / 25.4},
      {"the strip on A4", flag, {"--paper", "a4", "--page", "strip"}, 1, 210 / 25.4},
  };
  if (test_support::have("gs")) {
    // Two pages of a bar and a disc, as Ghostscript's 9-pin device sends them.
    const fs::path page = write("pages.ps",
                                "%!\n72 600 moveto 300 0 rlineto 0 40 rlineto -300 0 rlineto fill\n"
                                "showpage\n300 300 100 0 360 arc fill showpage\n");
    const fs::path stream = dir_ / "pages.prn";
    const std::string command =
        "gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=epson -r120x72 -sPAPERSIZE=letter -sOutputFile=" +
        stream.string() + " " + page.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    cases.push_back({"Ghostscript's two pages", stream, {}, 2, 8.5});
  } else {
    std::cout << "[ INFO ] Ghostscript (gs) is not installed: no Ghostscript stream checked\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool strip = std::find(c.options.begin(), c.options.end(), "strip") != c.options.end();
    std::vector<std::string> png_args = c.options;
    // The PNG run has to be told to cut pages, while the PDF run below gets the case's options
    // alone. In the strip case both runs carry the same --page strip.
    if (!strip) png_args.insert(png_args.end(), {"--page", "letter"});
    png_args.insert(png_args.end(), {c.printout.string(), (dir_ / "out.png").string()});
    ASSERT_EQ(run(png_args), 0) << err_;
    std::vector<std::string> pdf_args = c.options;
    pdf_args.insert(pdf_args.end(), {c.printout.string(), (dir_ / "out.pdf").string()});
    ASSERT_EQ(run(pdf_args), 0) << err_;
    const auto pdf_pages = test_support::rasterise_pdf(dir_ / "out.pdf", 360, dir_ / "pdf");
    ASSERT_EQ(pdf_pages.size(), c.pages);
    for (std::size_t i = 0; i < c.pages; ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      const PngPixels png =
          read_png(strip ? dir_ / "out.png" : dir_ / ("out-" + std::to_string(i + 1) + ".png"));
      ASSERT_TRUE(png.read);
      // Holds for all cases because the one printout with colours is drawn with --mono; the
      // comparison below passes one channel of grey.
      ASSERT_FALSE(png.colour);
      // Rounds up as the tool does: A4 is 210 / 25.4 * 360 = 2976.4, so 2977 pixels. The small
      // amount taken off keeps a product that lands a hair above a whole number from gaining a
      // pixel.
      const int width = static_cast<int>(std::ceil(c.width_in * 360 - 1e-6));
      EXPECT_EQ(png.width, width);
      EXPECT_EQ(pdf_pages[i].width, width);
      // The sheet, to the pixel pdftoppm rounds it up to; a strip its own length.
      EXPECT_NEAR(pdf_pages[i].height, png.height, 1);
      EXPECT_EQ(test_support::differing_pixels(pdf_pages[i], {png.width, png.height, 1, png.gray}),
                0);
    }
  }
}

TEST(PicturePaths, FollowThePrintoutsName) {
  struct Case {
    const char* printout;
    const char* picture;
  };
  // The edge cases are a dot in a folder's name and a leading dot, neither of which starts an
  // extension, and a printout already called .png, where replacing the extension would name the
  // printout itself.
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
  // The ending is matched in lower case, so .PNG stays part of the name and the page number
  // follows it.
  EXPECT_EQ(page_picture_path("dir.d/out.PNG", 3), "dir.d/out.PNG-3.png");
}

}  // namespace
}  // namespace kestravo::preview
