#include "preview/render/page_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "preview/render/test_streams.h"

namespace kestravo::preview {
namespace {

using test_support::esc;
using test_support::fill;
using test_support::grid_dots;
using test_support::image;

// A rendered picture, read as ink: 0 paper to 1 black.
struct Picture {
  Frame frame;
  std::vector<std::uint8_t> pixels;

  double ink(int x, int y) const { return 1.0 - pixels[std::size_t(y) * frame.width + x] / 255.0; }
  bool dark(int x, int y) const { return ink(x, y) >= 0.5; }
  double inches(int pixels_across) const { return pixels_across / double(frame.x_dpi); }
};

Picture render_strip(const std::string& stream, int dpi = 360) {
  const Printout printout = interpret_stream(stream);
  EXPECT_TRUE(printout.warnings.empty()) << printout.warnings.front();
  const PageRenderer renderer(printout, {.dpi = dpi});
  return {renderer.frames().at(0), renderer.render(0)};
}

struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

Box dark_box(const Picture& p) {
  Box box;
  for (int y = 0; y < p.frame.height; ++y) {
    for (int x = 0; x < p.frame.width; ++x) {
      if (!p.dark(x, y)) continue;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
    }
  }
  return box;
}

// Light areas inside `area` that do not touch its border.
std::vector<Box> enclosed_light_areas(const Picture& p, const Box& area, std::vector<int>* sizes) {
  std::vector<Box> found;
  std::vector<char> seen(std::size_t(p.frame.width) * p.frame.height, 0);
  for (int y0 = area.top; y0 <= area.bottom; ++y0) {
    for (int x0 = area.left; x0 <= area.right; ++x0) {
      if (p.dark(x0, y0) || seen[std::size_t(y0) * p.frame.width + x0]) continue;
      Box box;
      int size = 0;
      bool touches_border = false;
      std::vector<std::pair<int, int>> todo = {{x0, y0}};
      seen[std::size_t(y0) * p.frame.width + x0] = 1;
      while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        ++size;
        box.left = std::min(box.left, x), box.right = std::max(box.right, x);
        box.top = std::min(box.top, y), box.bottom = std::max(box.bottom, y);
        if (x == area.left || x == area.right || y == area.top || y == area.bottom) {
          touches_border = true;
        }
        for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          const int nx = x + dx, ny = y + dy;
          if (nx < area.left || nx > area.right || ny < area.top || ny > area.bottom) continue;
          char& s = seen[std::size_t(ny) * p.frame.width + nx];
          if (s || p.dark(nx, ny)) continue;
          s = 1;
          todo.push_back({nx, ny});
        }
      }
      if (!touches_border) {
        found.push_back(box);
        sizes->push_back(size);
      }
    }
  }
  return found;
}

// Ink edges lie half a dot outside the first and last dot centres; a
// measured size is the centre-to-centre size plus about this.
constexpr double kTolerance = 0.012;  // inch

TEST(LargeFlagPicture, MeasuresLikeTheFlagItsStreamDescribes) {
  const Picture p = render_strip(test_support::large_flag_stream());
  ASSERT_EQ(p.frame.x_dpi, 360);
  const Box flag = dark_box(p);
  EXPECT_NEAR(p.inches(flag.width()), 7.05, kTolerance);
  EXPECT_NEAR(p.inches(flag.height()), 208 / 72.0, kTolerance);
  EXPECT_NEAR(p.inches(flag.left), 5 / 12.0, kTolerance);
  // The strip keeps 1/4 inch of paper above the first dot.
  EXPECT_NEAR(p.inches(flag.top), 0.25, kTolerance);

  // The canton: 270 columns at 120 dpi by 112 pin rows, at the flag's corner.
  const Box canton{flag.left, flag.top, flag.left + 270 * 3 - 1, flag.top + 560 - 1};
  std::vector<int> sizes;
  const std::vector<Box> stars = enclosed_light_areas(p, canton, &sizes);
  EXPECT_EQ(stars.size(), 50u);
  if (!sizes.empty()) {
    const auto [smallest, largest] = std::minmax_element(sizes.begin(), sizes.end());
    EXPECT_GT(*smallest, 0.9 * *largest) << "every star keeps the same shape";
  }
  // Each star sits at its own place in the lattice: star rows 11 pin rows
  // apart from row 8, six stars 45 columns apart from column 11 in even rows,
  // five from column 34 in odd ones; a glyph is 11 by 11 dots.
  std::set<std::pair<long, long>> places;
  for (const Box& star : stars) {
    // The centre in canton columns (1/120 inch) and pin rows (1/72 inch).
    const double column = ((star.left + star.right + 1) / 2.0 - canton.left) / 3 - 0.5;
    const double row = ((star.top + star.bottom + 1) / 2.0 - canton.top) / 5 - 0.5;
    const long k = std::lround((row - 13) / 11);
    const double first = k % 2 == 0 ? 16 : 39;
    const long j = std::lround((column - first) / 45);
    EXPECT_NEAR(row, 13 + 11 * k, 1.5);
    EXPECT_NEAR(column, first + 45 * j, 1.0);
    EXPECT_TRUE(k >= 0 && k <= 8 && j >= 0 && j < (k % 2 == 0 ? 6 : 5)) << k << " " << j;
    places.insert({k, j});
  }
  EXPECT_EQ(places.size(), 50u);

  // 13 stripes down a line right of the canton, red (dark) first: each
  // 16 pins high.
  const int line = static_cast<int>(6.0 * 360);
  std::vector<int> runs;
  bool in_dark = true;
  int run = 0;
  for (int y = flag.top; y <= flag.bottom; ++y) {
    if (p.dark(line, y) != in_dark) {
      runs.push_back(run);
      in_dark = !in_dark;
      run = 0;
    }
    ++run;
  }
  runs.push_back(run);
  EXPECT_EQ(runs.size(), 13u);
  for (int height : runs) EXPECT_NEAR(height / 360.0, 16 / 72.0, kTolerance);

  // No light line through a red stripe: every row well inside one is dark
  // along the stripe's whole length.
  const int right_of_canton = canton.right + 10;
  int y = flag.top;
  for (std::size_t stripe = 0; stripe < runs.size(); y += runs[stripe], ++stripe) {
    if (stripe % 2 != 0) continue;
    const int from_x = stripe < 7 ? right_of_canton : flag.left + 10;
    for (int row = y + 3; row < y + runs[stripe] - 3; ++row) {
      double ink = 0;
      for (int x = from_x; x < flag.right - 10; ++x) ink += p.ink(x, row);
      EXPECT_GT(ink / (flag.right - 10 - from_x), 0.75) << "stripe " << stripe << ", row " << row;
    }
  }
}

TEST(SmallFlagPicture, StandsAtTheOffsetTyped) {
  for (int v : {1, 60, 390}) {
    SCOPED_TRACE(v);
    const Picture p = render_strip(test_support::small_flag_stream(v));
    const Box flag = dark_box(p);
    EXPECT_NEAR(p.inches(flag.width()), 1.5, kTolerance);
    EXPECT_NEAR(p.inches(flag.height()), 52 / 72.0, kTolerance);
    EXPECT_NEAR(p.inches(flag.left), v / 60.0, kTolerance);
  }
}

// ESC J as many times as it takes to feed the paper `steps` of 1/216 inch.
std::string feed(int steps) {
  std::string out;
  for (; steps > 0; steps -= 255) out += esc("J") + static_cast<char>(std::min(steps, 255));
  return out;
}

TEST(InkPicture, DotsAreRoundAndBarsTheirLengthAtAnyResolution) {
  // One dot, a third of an inch in; and a bar of 60 columns at 60 dpi, the
  // top pin's row of 1 inch less a column.
  const std::string dot = esc("$") + test_support::bytes({20, 0}) + image('K', "\x80") + "\r\n";
  const std::string bar = image('K', fill(60, 0x80)) + "\r\n";
  const double half_ink_mm = 0.45;  // the dot's half-strength width
  // The bar's dark length at the finest resolution, the same at every other.
  const double bar_inches = dark_box(render_strip(bar, 1440)).width() / 1440.0;
  EXPECT_NEAR(bar_inches, 1.0, 0.02);
  for (const int dpi : {60, 61, 100, 300, 600, 1000, 1439, 1440}) {
    SCOPED_TRACE(dpi);
    const double px_per_mm = dpi / 25.4;
    const Picture one = render_strip(dot, dpi);
    EXPECT_EQ(one.frame.width, (17 * dpi + 1) / 2);
    EXPECT_EQ(one.frame.x_dpi, dpi);
    // Below 100 dpi a dot is under two pixels: too few to see round.
    if (dpi < 100) continue;
    const Box b = dark_box(render_strip(bar, dpi));
    EXPECT_NEAR(b.width(), bar_inches * dpi, 1.5);
    const Box d = dark_box(one);
    ASSERT_GE(d.right, d.left);
    EXPECT_LE(std::abs(d.width() - d.height()), 1) << d.width() << " by " << d.height();
    EXPECT_NEAR(d.width(), half_ink_mm * px_per_mm, 1.5);
    // Its centre a third of an inch from the edge.
    EXPECT_NEAR((d.left + d.right + 1) / 2.0, dpi / 3.0, 1.0);
    EXPECT_LE(std::abs(b.height() - d.height()), 1);
  }
}

TEST(LetterPages, ABandAcrossACutIsSplitBetweenThePagesAndNothingIsLost) {
  // Pins 1-4 of the band fall 12, 9, 6 and 3 steps above the cut, 5-8 below.
  const Printout printout = interpret_stream(feed(kPageLength - 12) + image('L', fill(16, 0xFF)));
  const PageRenderer grid(printout, {.grid = true, .paper = Paper::kLetter});
  ASSERT_EQ(grid.frames().size(), 2u);
  const auto first = grid_dots(grid.frames()[0], grid.render(0));
  const auto second = grid_dots(grid.frames()[1], grid.render(1));
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(second.size(), 64u);
  std::set<std::pair<std::int64_t, std::int64_t>> both = first;
  both.insert(second.begin(), second.end());
  EXPECT_EQ(both, test_support::dot_set(printout));

  // Drawn in ink, the bottom rows of page 1 and the top rows of page 2 both
  // carry the band.
  const PageRenderer ink(printout, {.paper = Paper::kLetter});
  ASSERT_EQ(ink.frames().size(), 2u);
  const Picture page1{ink.frames()[0], ink.render(0)};
  const Picture page2{ink.frames()[1], ink.render(1)};
  EXPECT_EQ(page1.frame.height, 11 * 360);
  EXPECT_GT(page1.ink(20, page1.frame.height - 1), 0.9);
  EXPECT_GT(page2.ink(20, 0), 0.9);
  EXPECT_GT(page2.ink(20, 10), 0.9);
  EXPECT_LT(page2.ink(20, 40), 0.1);
}

TEST(LetterPages, MakesAPageForEveryFormFedUpToTheLastInk) {
  struct Case {
    const char* name;
    std::string stream;
    std::size_t pages;
  };
  const std::string mark = image('L', "\xff");
  const Case kCases[] = {
      {"a trailing FF adds no blank page", mark + "\f", 1},
      {"FF between two images", mark + "\f" + mark + "\f", 2},
      {"a blank page between two is kept", mark + "\f\f" + mark, 3},
      {"nothing printed: one blank page", "\f", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Printout printout = interpret_stream(c.stream);
    EXPECT_EQ(PageRenderer(printout, {.paper = Paper::kLetter}).frames().size(), c.pages);
    EXPECT_EQ(PageRenderer(printout, {.grid = true, .paper = Paper::kLetter}).frames().size(),
              c.pages);
  }
}

TEST(PaperStrip, IsCroppedToThePrintPlusAQuarterInch) {
  // Twenty line feeds before the image and two after it take no paper.
  const Printout printout =
      interpret_stream(std::string(20, '\n') + image('K', fill(60, 0xFF)) + "\n\n\f");
  const PageRenderer renderer(printout, {.dpi = 72});
  ASSERT_EQ(renderer.frames().size(), 1u);
  const Frame& frame = renderer.frames()[0];
  EXPECT_EQ(frame.top, 20 * 36 - 54);
  EXPECT_EQ(frame.height, 18 + 8 + 18 - 1);  // rows of 1/72: margin, 8 pins less one, margin
  EXPECT_EQ(frame.width, 612);               // 8.5 inches
}

TEST(GridPicture, AForcedGridMovesDotsBetweenItsColumnsLeftAndSaysSo) {
  const Printout printout = interpret_stream(image('L', "\x80\x80\x80"));
  const PageRenderer renderer(printout, {.grid = true, .grid_x_dpi = 60});
  ASSERT_EQ(renderer.warnings().size(), 1u);
  EXPECT_EQ(renderer.warnings()[0].rfind("1 dots lie between the columns of a 60 dpi grid", 0), 0u);
  const auto dots = grid_dots(renderer.frames()[0], renderer.render(0));
  EXPECT_EQ(dots, (std::set<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {12, 0}}));
}

// Ink in colour: inside a solid area every band takes away what it absorbs,
// and bands struck over each other (violet, orange, green, or magenta over
// yellow by hand) mix as their inks do; blank paper stays white.
// The rows of the first frame a band renderer draws.
class FirstFrame : public FrameWriter {
 public:
  bool begin(std::size_t index, const Frame& frame) override {
    row_bytes_ = static_cast<std::size_t>(frame.width) * (frame.colour ? 3 : 1);
    return index == 0;
  }
  bool row(const std::uint8_t* pixels) override {
    pixels_.insert(pixels_.end(), pixels, pixels + row_bytes_);
    return true;
  }
  bool end() override { return false; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

 private:
  std::size_t row_bytes_ = 0;
  std::vector<std::uint8_t> pixels_;
};

// A stream's passes, struck many columns at a time, make the picture its
// dots make struck one at a time: noise at 240, 120 and 60 dpi from columns
// that fall anywhere in a word of the dot rows, in one band and in two.
TEST(BandRenderer, PassesDrawWhatTheirDotsDraw) {
  std::string stream = esc("A\x08");
  std::uint32_t seed = 5;
  auto noise = [&](int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
      seed = seed * 1103515245u + 12345u;
      bytes += static_cast<char>(seed >> 16);
    }
    return bytes;
  };
  for (const int margin : {0, 5, 21, 333}) {
    stream += image('Z', fill(margin, 0) + noise(700)) + "\r\n";
    stream += image('L', fill(margin, 0) + noise(300)) + image('K', noise(50)) + "\r\n";
    stream += image('Z', noise(17)) + fill(3, 0x40) + "\r\n";
  }
  const std::string colour = esc("r\x03") + image('Z', fill(7, 0) + noise(500)) + "\r\n";
  for (const std::string& s : {stream, stream + colour}) {
    for (const RenderSettings& settings :
         {RenderSettings{.grid = true}, RenderSettings{.dpi = 144}}) {
      SCOPED_TRACE(s.size() + settings.dpi);
      const Printout printout = interpret_stream(s);
      const PageRenderer by_dots(printout, settings);
      ASSERT_EQ(by_dots.frames().size(), 1u);
      FirstFrame writer;
      BandRenderer by_passes(by_dots.layout(), settings, writer);
      StreamInput input(s);
      interpret(input, &by_passes);
      by_passes.finish();
      EXPECT_EQ(writer.pixels(), by_dots.render(0));
    }
  }
}

TEST(ColourInk, EachBandTakesAwayItsLightAndStruckBandsMix) {
  struct Case {
    const char* name;
    std::string colours;  // ESC r numbers, struck over each other
    std::array<int, 3> rgb;
  };
  const Case kCases[] = {
      {"black", std::string(1, '\0'), {0, 0, 0}},
      {"magenta", "\x01", {255, 0, 255}},
      {"cyan", "\x02", {0, 255, 255}},
      {"violet", "\x03", {0, 0, 255}},
      {"yellow", "\x04", {255, 255, 0}},
      {"orange", "\x05", {255, 0, 0}},
      {"green", "\x06", {0, 255, 0}},
      {"magenta struck over yellow", "\x01\x04", {255, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A magenta dot 4 inches in: the printout uses colour.
    std::string stream =
        esc("r\x01") + esc("$\xf0") + std::string(1, '\0') + image('L', "\x80") + "\r";
    for (char colour : c.colours) {
      stream += esc("r") + std::string(1, colour) + image('L', fill(120, 0xFF)) + "\r";
    }
    const Printout printout = interpret_stream(stream);
    const PageRenderer renderer(printout, {.dpi = 144});
    ASSERT_EQ(renderer.frames().size(), 1u);
    const Frame& frame = renderer.frames()[0];
    ASSERT_TRUE(frame.colour);
    const std::vector<std::uint8_t> pixels = renderer.render(0);
    ASSERT_EQ(pixels.size(), std::size_t(frame.width) * frame.height * 3);
    // The middle of the area (half an inch in, the fifth pin row), and paper
    // an inch right of it.
    auto at = [&](int x, int y) {
      const std::uint8_t* p = pixels.data() + (std::size_t(y) * frame.width + x) * 3;
      return std::array<int, 3>{p[0], p[1], p[2]};
    };
    const int y = 36 + 4 * 2;
    const std::array<int, 3> inside = at(72, y);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(inside[i], c.rgb[i], 8) << i;
    EXPECT_EQ(at(72 + 144, y), (std::array<int, 3>{255, 255, 255}));
  }
}

}  // namespace
}  // namespace kestravo::preview
