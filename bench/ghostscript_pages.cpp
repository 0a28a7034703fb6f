/*
 * Builds a fixed set of PostScript pages as strings, from plain text and rules to halftones and
 * colour pictures. Each builder returns a whole program ending in showpage, laid out in points for
 * a page of 612 by 792. Nothing is read from outside or drawn at random, so the same pages come
 * out each time. The list at the end names them and sets a third field on the ones that use
 * colour.
 */
#include "ghostscript_pages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kestravo::bench {
namespace {

std::string text_page() {
  std::string ps = "%!\n";
  const char* fonts[] = {"Times-Roman", "Helvetica", "Courier"};
  int y = 740;
  // Four sizes against three fonts would take twelve blocks to repeat a pair; the page is full
  // during the eighth.
  for (int block = 0; y > 60; ++block) {
    const int size = 8 + 2 * (block % 4);
    ps += '/';
    ps += fonts[block % 3];
    ps += " findfont " + std::to_string(size) + " scalefont setfont\n";
    // y is checked here too, so a block can stop partway at the bottom margin: the last one, at
    // size 14, prints at 100, 83 and 66 only.
    for (int line = 0; line < 6 && y > 60; ++line, y -= size + 3) {
      ps += "54 " + std::to_string(y) +
            " moveto (The quick brown fox jumps over the lazy dog, 0123456789 times "
            "over; pack my box with five dozen liquor jugs.) show\n";
    }
    y -= 10;
  }
  return ps + "showpage\n";
}

std::string rules_page() {
  std::string ps = "%!\n";
  // Widths cycle from 0.25 to 2 points. The lowest rule is at 740 - 29 * 12 = 392, clear of the
  // table's top at 360.
  for (int i = 0; i < 30; ++i) {
    ps += std::to_string(0.25 + 0.25 * (i % 8)) + " setlinewidth 54 " +
          std::to_string(740 - i * 12) + " moveto 558 " + std::to_string(740 - i * 12) +
          " lineto stroke\n";
  }
  // A table: its grid of rules.
  ps += "0.5 setlinewidth\n";
  // The steps divide the table evenly, 504 / 42 and 300 / 20, so the last rules close its border.
  for (int x = 54; x <= 558; x += 42) {
    ps += std::to_string(x) + " 60 moveto " + std::to_string(x) + " 360 lineto stroke\n";
  }
  for (int y = 60; y <= 360; y += 20) {
    ps += "54 " + std::to_string(y) + " moveto 558 " + std::to_string(y) + " lineto stroke\n";
  }
  return ps + "showpage\n";
}

// Loops that don't need their counter pop it, or it would pile up on the stack. Twelve turns of 30
// degrees make a full circle of triangles; five sides turned by 144 degrees make a star. gsave and
// grestore keep each translate and rotate from moving the shapes that follow.
std::string shapes_page() {
  return "%!\n"
         "0 1 5 { /i exch def 60 i 90 mul add 650 40 0 360 arc fill } for\n"
         "3 setlinewidth 0 1 5 { /i exch def 60 i 90 mul add 540 40 0 360 arc stroke } for\n"
         "gsave 306 300 translate 0 1 11 { pop 0 0 moveto 200 0 lineto 180 40 lineto closepath "
         "fill 30 rotate } for grestore\n"
         "gsave 120 120 translate 0 0 moveto 0 1 4 { pop 80 0 rlineto 144 rotate } for closepath "
         "fill grestore\n"
         "400 60 150 100 rectstroke 420 80 110 60 rectfill showpage\n";
}

// Bands are 1.4 high but only 1.32 apart, so they overlap and leave no white seams; 600 steps of
// 1.32 cover the 792 points.
std::string gradient_page() {
  return "%!\n0 1 599 { /i exch def i 600 div setgray 0 i 1.32 mul 612 1.4 rectfill } for "
         "showpage\n";
}

std::string wedges_page() {
  return "%!\n0 1 9 { /i exch def i 10 div setgray 36 i 54 mul add 36 54 720 rectfill } for "
         "showpage\n";
}

// The mask keeps the value to two digits, which with the terminator just fill the buffer.
void put_hex(std::string& out, unsigned byte) {
  char two[3];
  std::snprintf(two, sizeof two, "%02X", byte & 0xFFu);
  out += two;
}

// A picture of smooth light and shade with edges, like a photograph: samples
// of its own, `channels` a sample, drawn over most of the page.
std::string photo_page(int channels) {
  constexpr int kWidth = 300, kHeight = 380;
  std::string hex;
  // Two hex digits a sample and one newline a row: 228,380 bytes for one channel.
  hex.reserve(static_cast<std::size_t>(kWidth) * kHeight * channels * 2 + kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double dx = x - 150.0, dy = y - 170.0;
      const double face = std::exp(-(dx * dx + dy * dy) / 6000.0);
      const double shade = 0.5 + 0.3 * std::sin(x / 23.0) * std::cos(y / 17.0) + 0.4 * face;
      // Integer division makes blocks of 60 by 60 samples; those on every fifth diagonal are
      // brightened, which gives hard edges.
      const bool edge = (x / 60 + y / 60) % 5 == 0;
      for (int c = 0; c < channels; ++c) {
        // Channels are dimmed by factors of 1, 0.75 and 0.5. The sum can pass 1, so it is clamped
        // before scaling to a byte.
        const double v = std::clamp(shade * (1.0 - 0.25 * c) + (edge ? 0.3 : 0.0), 0.0, 1.0);
        put_hex(hex, static_cast<unsigned>(v * 255));
      }
    }
    hex += '\n';
  }
  const std::string size = std::to_string(kWidth) + " " + std::to_string(kHeight);
  // The negative height in the matrix flips the picture, since rows are written top first while
  // PostScript's y grows upwards. With false, colorimage reads the three channels interleaved from
  // one source, as the loop wrote them. The closing > ends the hex data, so that showpage is read
  // as program again.
  return "%!\n36 60 translate 540 684 scale\n" + size + " 8 [" + std::to_string(kWidth) + " 0 0 -" +
         std::to_string(kHeight) + " 0 " + std::to_string(kHeight) +
         "] currentfile /ASCIIHexDecode filter" +
         (channels == 3 ? " false 3 colorimage\n" : " image\n") + hex + ">\nshowpage\n";
}

std::string screenshot_page() {
  std::string ps =
      "%!\n0.75 setgray 0 0 612 792 rectfill\n"  // the desktop
      "/Helvetica findfont 7 scalefont setfont\n";
  // Each window is x, y, width, height. They are painted in order, so the second covers a corner
  // of the first.
  const int windows[][4] = {{40, 420, 330, 330}, {250, 120, 320, 360}, {60, 60, 160, 200}};
  for (const auto& w : windows) {
    const std::string x = std::to_string(w[0]), y = std::to_string(w[1]);
    const std::string width = std::to_string(w[2]), height = std::to_string(w[3]);
    ps += "1 setgray " + x + " " + y + " " + width + " " + height + " rectfill\n";
    ps += "0.3 setgray " + x + " " + std::to_string(w[1] + w[3] - 18) + " " + width +
          " 18 rectfill\n";
    ps += "0 setgray 1 setlinewidth " + x + " " + y + " " + width + " " + height + " rectstroke\n";
    // The first line sits 30 below the top, under the 18-point bar. A height of 330 gives 30
    // lines, the last 10 above the bottom edge.
    for (int line = 0; line < (w[3] - 30) / 10; ++line) {
      ps += std::to_string(w[0] + 6) + " " + std::to_string(w[1] + w[3] - 30 - 10 * line) +
            " moveto (File  Edit  View  entry " + std::to_string(line) +
            "  size 4096  modified today) show\n";
    }
    ps += "0.85 setgray " + std::to_string(w[0] + w[2] - 60) + " " + std::to_string(w[1] + 6) +
          " 50 14 rectfill\n";
  }
  return ps + "0.5 setgray 0 0 612 24 rectfill showpage\n";
}

// The bar's index stays on the stack beneath each colour; aload also pushes the array itself,
// hence the pop. Bars are 72 wide and 80 apart, the last from 516 to 588.
std::string colour_bars_page() {
  return "%!\n[[0 0 0] [1 0 1] [0 1 1] [0 0 1] [1 1 0] [1 0 0] [0 1 0]]\n"
         "0 exch { aload pop setrgbcolor dup 80 mul 36 add 72 72 648 rectfill 1 add } forall pop "
         "showpage\n";
}

std::string rainbow_page() {
  return "%!\n0 1 599 { /i exch def i 600 div 1 1 sethsbcolor 0 i 1.32 mul 612 1.4 rectfill } "
         "for showpage\n";
}

}  // namespace

std::vector<PostScriptPage> ghostscript_pages() {
  return {
      {"text", text_page()},
      {"rules", rules_page()},
      {"shapes", shapes_page()},
      {"halftoned gradient", gradient_page()},
      {"grey wedges", wedges_page()},
      {"photo-like picture", photo_page(1)},
      {"screenshot-like page", screenshot_page()},
      {"colour bars", colour_bars_page(), true},
      {"rainbow", rainbow_page(), true},
      {"colour photo-like picture", photo_page(3), true},
  };
}

}  // namespace kestravo::bench
