/*
 * Feeds hand-built printer streams to the interpreter and compares the resulting Printout, meaning
 * dots, clipping counts and warnings, with values worked out beforehand. Much of this is done with
 * tables of named cases that go through interpret_stream, which lists the dots in the order they
 * were struck. Two tests read a file through a descriptor and interpret instead, one with a
 * counting sink and one with none. The first test goes on through PageRenderer and reads the dots
 * back from the drawn grid. Each case interprets its own stream, so no head position, spacing or
 * colour passes from one to the next.
 */
#include "preview/render/escp_interpreter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "base/unique_fd.h"
#include "preview/render/page_render.h"
#include "preview/render/test_streams.h"
#include "support/temp_folder.h"

namespace kestravo::preview {
namespace {

using test_support::bytes;
using test_support::dot_set;
using test_support::esc;
using test_support::fill;
using test_support::grid_dots;
using test_support::image;

// A 1-column image printing the top pin only.
std::string mark(char letter = 'L') {
  // The result is five bytes long: ESC, the letter, a two-byte count of 1 and the data byte. Tests
  // that put a faulty command after one mark therefore expect its warning at byte 5. The head ends
  // one column to the right, 6 steps for L and 12 for K.
  return image(letter, "\x80");
}

// Bytes that look like noise, the same on every run.
std::string pattern(std::size_t count, std::uint32_t seed) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    // A linear congruential step; the unsigned arithmetic wraps at 32 bits, which is well defined,
    // so a seed gives the same bytes on any platform. The byte is taken from bits 16 to 23 because
    // the low bits of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    bytes += static_cast<char>(seed >> 16);
  }
  return bytes;
}

// Sends three passes of noise, renders them and expects the grid to hold exactly the dots that
// were sent. A dot that is lost, added or shifted by one step at any stage between the stream and
// the picture makes the two sets differ.
TEST(GridRoundTrip, GivesBackExactlyTheDotsSent) {
  struct Case {
    const char* name;
    char letter;
    int pitch;           // x steps per column
    int margin_columns;  // blank columns before the pattern
    std::string spacing_command;
    int spacing;  // y steps per line feed
  };
  // Each line is the blank margin plus 200 columns of noise, and all of them fit the 8-inch line,
  // so nothing is clipped and no warning is due. In the longest, 333 + 200 = 533 columns need a
  // high count byte of 2 (2 * 256 + 21). With 7/72 inch the feed is 21 steps, and the eighth pin
  // strikes 7 * 3 = 21 steps below the first, so the bottom row of one pass falls on the top row
  // of the next.
  const Case kCases[] = {
      {"120 dpi at the line start, 8/72 inch", 'L', 6, 0, esc("A\x08"), 24},
      {"60 dpi after 7 blank columns, 8/72 inch", 'K', 12, 7, esc("A\x08"), 24},
      {"120 dpi after 333 blank columns (nH 2), 1/6 inch default", 'L', 6, 333, "", 36},
      {"60 dpi after 40 blank columns, 12/72 inch", 'K', 12, 40, esc("A\x0c"), 36},
      {"120 dpi, 25/216 inch: rows between pin rows", 'L', 6, 5, esc("3\x19"), 25},
      {"60 dpi, 7/72 inch: passes overlap by a pin", 'K', 12, 3, esc("1"), 21},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string stream = c.spacing_command;
    // A set, because overlapping passes can strike the same place twice while the grid holds one
    // dot there.
    std::set<std::pair<std::int64_t, std::int64_t>> sent;
    for (int pass = 0; pass < 3; ++pass) {
      // The seed changes with the pass, so a pass drawn at another pass's height does not go
      // unnoticed.
      const std::string bits = pattern(200, 17u * pass + c.margin_columns);
      stream += image(c.letter, fill(c.margin_columns, 0) + bits) + "\r\n";
      for (int i = 0; i < 200; ++i) {
        for (int pin = 0; pin < 8; ++pin) {
          // The high bit is the top pin: 0x80 is pin 0 at the pass's own y, and 0x01 is pin 7, 21
          // steps lower.
          if (static_cast<unsigned char>(bits[i]) & (0x80 >> pin)) {
            sent.insert({(c.margin_columns + i) * c.pitch, pass * c.spacing + pin * 3});
          }
        }
      }
    }
    const Printout printout = interpret_stream(stream);
    EXPECT_TRUE(printout.warnings.empty());
    const PageRenderer renderer(printout, {.grid = true});
    ASSERT_EQ(renderer.frames().size(), 1u);
    const Frame& frame = renderer.frames()[0];
    EXPECT_EQ(frame.x_dpi, kXStepsPerInch / c.pitch);
    // The grid is as coarse as the dots allow. If the feed is a multiple of 3 steps, all rows keep
    // the pin pitch and 72 dpi is enough. With 25 steps the passes start at 0, 25 and 50, whose
    // remainders by 3 are 0, 1 and 2, so the full 216 dpi is needed.
    EXPECT_EQ(frame.y_dpi, c.spacing % 3 == 0 ? 72 : 216);
    EXPECT_EQ(grid_dots(frame, renderer.render(0)), sent);
  }
}

// The dots are compared as a list, so their order and repeats count too: a line printed over
// itself must give the same position twice, and a pass struck early or late fails even when the
// picture would look the same.
TEST(StreamInterpreter, PutsDotsWhereTheCommandsMoveTheHeadAndPaper) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Dot> dots;
  };
  const Case kCases[] = {
      // Line spacing and paper motion (y steps of 1/216 inch).
      {"ESC A 0: a line feed leaves the paper",
       esc("A") + bytes({0}) + mark() + "\r\n" + mark(),
       {{0, 0}, {0, 0}}},
      {"ESC A 8: passes 8/72 inch apart",
       esc("A\x08") + mark() + "\r\n" + mark(),
       {{0, 0}, {0, 24}}},
      {"power-on spacing 1/6 inch; LF alone returns the head",
       image('K', "\x80\x80") + "\n" + mark(),
       {{0, 0}, {12, 0}, {0, 36}}},
      {"ESC 3 n: n/216", esc("3\x05") + mark() + "\n" + mark(), {{0, 0}, {0, 5}}},
      {"ESC 0: 1/8 inch", esc("0") + mark() + "\n" + mark(), {{0, 0}, {0, 27}}},
      {"ESC 1: 7/72 inch", esc("1") + mark() + "\n" + mark(), {{0, 0}, {0, 21}}},
      {"ESC 2: back to 1/6", esc("A\x08") + esc("2") + mark() + "\n" + mark(), {{0, 0}, {0, 36}}},
      {"ESC J: paper forward, the head stays",
       mark('K') + esc("J\x05") + mark('K'),
       {{0, 0}, {12, 5}}},
      {"CR without LF prints over the same line",
       image('K', "\x80\x80") + "\r" + mark('K'),
       {{0, 0}, {12, 0}, {0, 0}}},
      {"FF: top of the next 11-inch form", mark() + "\n\n\f" + mark(), {{0, 0}, {0, 2376}}},
      {"ESC @ keeps the paper where it is and spacing returns to 1/6",
       esc("A\x08") + mark() + "\n" + esc("@") + "\n" + mark(),
       {{0, 0}, {0, 24 + 36}}},
      // Horizontal motion (x steps of 1/720 inch).
      {"an image goes on where the one before ended",
       image('L', fill(3, 0x80)) + mark('K'),
       {{0, 0}, {6, 0}, {12, 0}, {18, 0}}},
      {"count nL + 256 nH: 300 columns are 44 1",
       image('K', fill(299, 0) + "\x80") + mark('K'),
       {{299 * 12, 0}, {300 * 12, 0}}},
      {"ESC $: absolute, 1/60 inch",
       mark() + esc("$") + bytes({10, 0}) + mark(),
       {{0, 0}, {120, 0}}},
      {"ESC \\: relative, 1/120 inch",
       mark() + esc("\\") + bytes({4, 0}) + mark(),
       {{0, 0}, {30, 0}}},
      {"ESC \\ backwards", mark() + esc("\\\xff\xff") + mark(), {{0, 0}, {0, 0}}},
      {"HT: default stops every 8 characters", "\t" + mark(), {{8 * 72, 0}}},
      {"ESC D sets the stops",
       esc("D\x03\x05") + std::string(1, '\0') + "\t\t" + mark(),
       {{5 * 72, 0}}},
      {"BS: back one character", "  \x08" + mark(), {{72, 0}}},
      {"ESC l: CR returns to the left margin",
       esc("l\x02") + mark() + "\r" + mark(),
       {{0, 0}, {144, 0}}},
      {"HT to a stop exactly at the right margin prints there (8 inches)",
       esc("D") + bytes({80, 0}) + mark('K') + "\t" + mark('K'),
       {{0, 0}, {kHeadTravel, 0}}},
      {"ESC $ to the right margin",
       esc("$") + bytes({480 % 256, 480 / 256}) + mark(),
       {{kHeadTravel, 0}}},
      // Forms: ESC C makes the paper's position the top of a form of that length.
      {"ESC C NUL 6: FF goes to the next 6-inch form",
       esc("C") + bytes({0, 6}) + mark() + "\f" + mark(),
       {{0, 0}, {0, 6 * 216}}},
      {"ESC C 3: three lines of the spacing",
       esc("A\x08") + esc("C\x03") + mark() + "\f\f" + mark(),
       {{0, 0}, {0, 2 * 72}}},
      {"ESC C below the top: the form begins where the paper stands",
       mark() + "\n" + esc("C") + bytes({0, 1}) + "\f" + mark(),
       {{0, 0}, {0, 36 + 216}}},
      // Bytes that change nothing on paper, taken without a warning.
      {"DC1, CAN and ESC U", "\x11\x18" + esc("U\x01") + mark() + esc("U") + bytes({0}), {{0, 0}}},
      // Colour.
      {"ESC r: the dots' colour, by number or digit",
       esc("r\x02") + mark() + esc("r5") + mark() + esc("r") + bytes({0}) + mark(),
       {{0, 0, 2}, {6, 0, 5}, {12, 0, 0}}},
      {"ESC @ goes back to black", esc("r\x04") + esc("@") + mark(), {{0, 0, 0}}},
      // Densities.
      {"ESC Y: 120 dpi", image('Y', bytes({0x80, 0, 0x80})), {{0, 0}, {12, 0}}},
      {"ESC Z: 240 dpi", image('Z', bytes({0x80, 0, 0x80})), {{0, 0}, {6, 0}}},
      {"ESC ? K 3 makes ESC K 240 dpi",
       esc("?K\x03") + image('K', bytes({0x80, 0, 0x80})),
       {{0, 0}, {6, 0}}},
      {"ESC ^: nine pins, two bytes a column",
       esc("^") + std::string("\x00\x01\x00\x80\x80", 5),
       {{0, 0}, {0, 24}}},
      {"text: 10 characters per inch",
       "||",
       {{24, 0},
        {24, 3},
        {24, 6},
        {24, 9},
        {24, 12},
        {24, 15},
        {24, 18},
        {96, 0},
        {96, 3},
        {96, 6},
        {96, 9},
        {96, 12},
        {96, 15},
        {96, 18}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Printout printout = interpret_stream(c.stream);
    EXPECT_EQ(printout.dots, c.dots);
    // GoogleTest evaluates the streamed message only when the check fails, and then there is at
    // least one warning, so front() is not called on an empty list.
    EXPECT_TRUE(printout.warnings.empty()) << printout.warnings.front();
  }
}

// A line is struck when it is printed; CAN drops what is not, and so does a
// power cycle, which also forgets a half-read command and the line spacing
// but leaves the paper where it was.
TEST(StreamInterpreter, PrintsALineAtItsEndAndLosesItAtCanOrAPowerCycle) {
  struct Case {
    const char* name;
    std::string before;  // the stream, with the printer switched off and on
    std::string after;   // between these two (no cycle when `after` is empty)
    std::vector<Dot> dots;
  };
  // A spacing of 24 steps, different from the power-on 36, so that the position of the next line
  // shows whether the spacing survived.
  const std::string spacing8 = esc("A\x08");
  // In the power-cycle cases the first line prints and its feed takes the paper to 24. The second
  // mark is lost unprinted, and the CR LF after the cycle feeds the power-on 36, which puts the
  // last mark at 60; 48 would mean that the spacing had survived. In the case cut inside an
  // image's count, the CR would be taken for the high count byte if the half-read command were
  // still alive.
  const Case kCases[] = {
      {"CAN drops the unprinted line", mark() + "\x18\r\n" + mark(), "", {{0, 36}}},
      {"CR prints the line; CAN drops only what came after it",
       mark() + "\r" + image('L', bytes({0, 0x80})) + "\x18\n" + mark(),
       "",
       {{0, 0}, {0, 36}}},
      {"CAN puts the head back at the margin",
       image('L', bytes({0, 0})) + "\x18" + mark(),
       "",
       {{0, 0}}},
      {"a paper move prints the line first", mark() + esc("J\x06") + "\x18", "", {{0, 0}}},
      {"a power cycle loses the unprinted line and the spacing",
       spacing8 + mark() + "\r\n" + mark(),
       "\r\n" + mark(),
       {{0, 0}, {0, 24 + 36}}},
      {"a power cycle inside an image's count forgets the command",
       spacing8 + mark() + "\r\n\x1bL\x01",
       "\r\n" + mark(),
       {{0, 0}, {0, 24 + 36}}},
      {"a power cycle takes the head to the margin", image('L', bytes({0, 0})), mark(), {{0, 0}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InterpretOptions options;
    // The offset is the index of the first byte of `after`, so the cycle falls between the two
    // parts: everything in `before` has been read by then and nothing in `after` has.
    if (!c.after.empty()) options.power_cycles = {c.before.size()};
    const Printout printout = interpret_stream(c.before + c.after, options);
    EXPECT_EQ(printout.dots, c.dots);
    EXPECT_TRUE(printout.warnings.empty()) << printout.warnings.front();
  }
}

TEST(StreamInterpreter, EscStarSelectsTheNinePinDensities) {
  const int kPitch[8] = {12, 6, 6, 3, 9, 10, 8, 5};  // 60 120 120 240 80 72 90 144 dpi
  for (int m = 0; m < 8; ++m) {
    SCOPED_TRACE(m);
    // The length 4 is needed because the count's high byte is NUL. The count is 2 and both columns
    // fire the top pin, so the second dot's x is exactly one column pitch.
    const std::string stream = esc("*") + static_cast<char>(m) + std::string("\x02\x00\x80\x80", 4);
    EXPECT_EQ(interpret_stream(stream).dots, (std::vector<Dot>{{0, 0}, {kPitch[m], 0}}));
  }
}

TEST(StreamInterpreter, EscKIsTwiceAsWideAsEscLForTheSameData) {
  const std::string data = pattern(100, 5);
  const Printout wide = interpret_stream(image('K', data));
  const Printout narrow = interpret_stream(image('L', data));
  ASSERT_EQ(wide.dots.size(), narrow.dots.size());
  // Without this check two empty results would pass the loop below unnoticed.
  ASSERT_FALSE(wide.dots.empty());
  // The same bytes strike in the same order at either density, so dots can be paired by index. At
  // 60 dpi the 100 columns reach 1200 steps, well inside the line, so neither list is shortened by
  // clipping.
  for (std::size_t i = 0; i < wide.dots.size(); ++i) {
    EXPECT_EQ(wide.dots[i].x, 2 * narrow.dots[i].x);
    EXPECT_EQ(wide.dots[i].y, narrow.dots[i].y);
  }
}

TEST(StreamInterpreter, TextWrapsToTheNextLineAfter80Characters) {
  const Printout printout = interpret_stream(std::string(81, '|'));
  // The 81st bar starts a new line at the margin, 1/6 inch down.
  EXPECT_EQ(printout.dots.back(), (Dot{24, 36 + 18}));
  // A bar is seven dots, pins 0 to 18 steps down. The 81st bar takes the last seven entries, so
  // the eighth from the end is the lowest dot of the 80th bar, still on the first line at 79 * 72
  // + 24 = 5712.
  EXPECT_EQ(printout.dots[printout.dots.size() - 8], (Dot{79 * 72 + 24, 18}));
}

TEST(StreamInterpreter, ResetBetweenPictureAndTextKeepsThePictureAndPrintsTheTextBelow) {
  const std::string picture = esc("A\x08") + image('K', fill(10, 0xFF)) + "\r\n";
  const Printout printout = interpret_stream(picture + esc("@") + "\r\n" + "FLAG\r\n");
  // The picture is 10 columns with all eight pins, 80 dots, and its CR LF prints them before the
  // reset arrives. They must equal the dots of the picture interpreted alone.
  const std::vector<Dot> picture_dots(printout.dots.begin(), printout.dots.begin() + 80);
  EXPECT_EQ(picture_dots, interpret_stream(picture).dots);
  ASSERT_GT(printout.dots.size(), 80u);
  for (std::size_t i = 80; i < printout.dots.size(); ++i) {
    // After the reset a line feed is 1/6 inch again: the text line is at 24 + 36.
    EXPECT_GE(printout.dots[i].y, 24 + 36);
  }
}

TEST(StreamInterpreter, ColumnsPastTheHeadTravelAreClippedAndReported) {
  // 1000 columns at 120 dpi are 8.33 inches; the head prints up to 8 inches,
  // that column included (961 columns).
  const Printout printout = interpret_stream(image('L', fill(1000, 0xFF)) + "\r\n" + mark());
  EXPECT_EQ(printout.clipped_columns, 39);
  // 39 clipped columns of eight dots each. The mark after the CR LF prints normally at the margin,
  // which accounts for the extra dot in the next check: clipping ends with the line.
  EXPECT_EQ(printout.clipped_dots, 312);
  EXPECT_EQ(printout.dots.size(), 961u * 8 + 1);
  EXPECT_EQ(printout.dots.back(), (Dot{0, 36}));
  EXPECT_EQ(std::count_if(printout.dots.begin(), printout.dots.end(),
                          [](const Dot& d) { return d.x > kHeadTravel; }),
            0);
  // Just the clipping warning: neighbouring dots in a solid ESC L image are no cause for one,
  // unlike in ESC Y.
  ASSERT_EQ(printout.warnings.size(), 1u);
  // rfind with position 0 can match only at the start of the string, so comparing its result with
  // 0 is a prefix test. It leaves the rest of the wording free to change. The offset is that of
  // the ESC that began the image.
  EXPECT_EQ(printout.warnings[0].rfind("byte 0: 39 image columns", 0), 0u) << printout.warnings[0];
}

TEST(StreamInterpreter, AStreamEndingInsideACommandIsDrawnAsFarAsItGoes) {
  struct Case {
    const char* name;
    std::string stream;
    std::size_t dots;
    const char* warning;
  };
  // Whole columns that arrived are drawn and a partial one is dropped. In the first case the cut
  // leaves the 4 header bytes and 30 data bytes, so 30 dots join the mark's one. The nine-pin
  // image has three data bytes for two columns of two: the first column gives its top and ninth
  // pins, and the odd byte gives nothing.
  const Case kCases[] = {
      {"image data cut short", mark() + image('K', fill(100, 0x80)).substr(0, 4 + 30), 31,
       "byte 5: the stream ends inside an image of 100 columns, after 30 of them"},
      {"nine-pin column cut in half", esc("^") + std::string("\x00\x02\x00\x80\x80\x80", 6), 2,
       "byte 0: the stream ends inside an image of 2 columns, after 1 of them"},
      {"ESC A without its parameter", mark() + esc("A"), 1, "byte 5: the stream ends inside ESC A"},
      {"image count cut short", mark() + esc("L\x05"), 1, "byte 5: the stream ends inside ESC L"},
      {"lone ESC", mark() + esc(""), 1, "byte 5: the stream ends inside an ESC command"},
      {"skipped command cut short", mark() + esc("(U") + bytes({5, 0, 1}), 1,
       "byte 5: the stream ends inside ESC ("},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Printout printout = interpret_stream(c.stream);
    EXPECT_EQ(printout.dots.size(), c.dots);
    ASSERT_FALSE(printout.warnings.empty());
    EXPECT_EQ(printout.warnings.back().rfind(c.warning, 0), 0u) << printout.warnings.back();
  }
}

TEST(StreamInterpreter, SkipsCommandsItDoesNotDrawWithTheirParametersAndWarns) {
  struct Case {
    const char* name;
    std::string command;
  };
  // The bytes to be skipped are largely printable, so a wrong length shows up as stray glyphs or a
  // swallowed bar. The lengths differ in how they are found: a terminating NUL, a count in the
  // command, or a calculation. The 24-pin image takes 2 * 3 = 6 bytes. The plain raster has 16
  // dots by 2 rows, 2 * 2 = 4 bytes. The coded one has a single 16-dot row, and its two bytes are
  // a repeat count and the byte that it repeats.
  const Case kCases[] = {
      {"no parameters: bold", esc("E")},
      {"one parameter: double width", esc("W\x01")},
      {"vertical tabs, NUL-terminated", esc("B\x05\x0a") + std::string(1, '\0')},
      {"extended command with a length", esc("(U\x02") + std::string("\x00\x41\x42", 3)},
      {"user-defined characters A and B",
       esc("&") + std::string("\x00\x41\x42", 3) + fill(24, 'x')},
      {"24-pin image: three bytes a column",
       esc("*\x27\x02") + std::string(1, '\0') + fill(6, 'x')},
      {"raster graphics, plain", esc(".") + std::string("\x00\x0a\x0a\x02\x10\x00", 6) + "wxyz"},
      {"raster graphics, run-length coded",
       esc(".") + std::string("\x01\x0a\x0a\x01\x10\x00", 6) + "\xffx"},
      {"a control code: SO", "\x0e"},
      {"not a command at all", esc("~")},
  };
  const std::vector<Dot> bar = interpret_stream("|").dots;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A parameter byte taken for text, or text taken for a parameter, moves
    // or adds dots.
    const Printout printout = interpret_stream(c.command + "|");
    EXPECT_EQ(printout.dots, bar);
    ASSERT_EQ(printout.warnings.size(), 1u);
    EXPECT_EQ(printout.warnings[0].rfind("byte 0: ", 0), 0u) << printout.warnings[0];

    // The leading bar moves the command to offset 1, which shows that the reported position is
    // counted from the start of the stream.
    const Printout strict = interpret_stream("|" + c.command + "|", {.strict = true});
    EXPECT_TRUE(strict.failed);
    EXPECT_EQ(strict.error.rfind("byte 1: ", 0), 0u) << strict.error;
  }
}

// What the printer cannot do: done as the printer does it, with one warning
// line for each kind, however often it happens.
TEST(StreamInterpreter, WarnsOnceForEachKindOfWhatThePrinterCannotDo) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Dot> dots;
    std::vector<std::string> warnings;  // each line begins so
  };
  // Positions and counts can be traced. Two ESC Q commands take bytes 0 to 5 and ESC D bytes 6 to
  // 9, so the tab is byte 10. A right margin of 40 characters is 2880 steps, where 2880 / 12 + 1 =
  // 241 columns fit and 259 of the 500 do not. Twelve line feeds reach 432, and ESC j 255 is held
  // to 216 of its steps, leaving the paper at 216. A form of no length keeps the 11-inch one, so
  // the form feed goes to 2376.
  const Case kCases[] = {
      {"ESC Q beyond the 8-inch line, twice; a tab past 8 inches is ignored",
       esc("Q\x57") + esc("Q\xff") + esc("D") + bytes({84, 0}) + "\t" + mark(),
       {{0, 0}},
       {"byte 0: ESC Q (27 81) 87 puts the right margin at 8.7 inches, beyond the 8-inch print "
        "line; the line ends at 8 inches, as on the printer (2 times in all)",
        "byte 10: a tab to 8.4 inches lies beyond the right margin at 8 inches; ignored it"}},
      {"ESC Q 40: columns past 4 inches are clipped",
       esc("Q\x28") + image('K', fill(500, 0x80)),
       {},  // not compared
       {"byte 3: 259 image columns lay past the right end of the print line"}},
      {"ESC j: at most an inch behind the furthest the paper has been",
       std::string(12, '\n') + esc("j\xff") + mark(),
       {{0, 216}},
       {"byte 12: ESC j (27 106) takes the paper back more than 1 inch"}},
      {"ESC r with a colour the ribbon does not have",
       esc("r\x09") + mark(),
       {{0, 0}},
       {"byte 0: ESC r (27 114) 9 is not one of the 7 colours"}},
      {"ESC C NUL 0: no length",
       esc("C") + bytes({0, 0}) + mark() + "\f" + mark(),
       {{0, 0}, {0, kPageLength}},
       {"byte 0: ESC C (27 67) asks for a form of no length"}},
      {"the same command 60 times, then the stream ends inside an image",
       [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += esc("E");
         return s + esc("K\x10") + bytes({0, 0xff});
       }(),
       {},
       {"byte 0: ESC E (27 69) is not drawn; skipped it and its 0 parameter bytes (60 times in "
        "all)",
        "byte 120: the stream ends inside an image of 16 columns, after 1 of them"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Printout printout = interpret_stream(c.stream);
    // An empty list stands for dots that are not compared, so a case here cannot demand that
    // nothing was printed.
    if (!c.dots.empty()) {
      EXPECT_EQ(printout.dots, c.dots);
    }
    ASSERT_EQ(printout.warnings.size(), c.warnings.size());
    // Compared by index, so the order of the warnings is part of what is checked, with the end of
    // the stream after the others.
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_EQ(printout.warnings[i].rfind(c.warnings[i], 0), 0u) << printout.warnings[i];
    }
  }
}

TEST(StreamInterpreter, KeepsEveryKindOfWarningAndTheEndOfTheStreamLast) {
  // 100 commands that are not ESC/P at all, each its own kind, then an image
  // cut short: every kind has its line and the end of the stream is there.
  std::string stream;
  // Each command is two bytes, so the hundredth, letter 227, starts at byte 198 and the image at
  // byte 200. The cut at 10 bytes leaves its 4-byte header and 6 columns.
  for (int letter = 128; letter < 228; ++letter)
    stream += esc(std::string(1, static_cast<char>(letter)));
  stream += image('K', fill(20, 0xff)).substr(0, 10);
  const Printout printout = interpret_stream(stream);
  ASSERT_EQ(printout.warnings.size(), 100u + 1);
  EXPECT_EQ(printout.warnings[99].rfind("byte 198: unknown command ESC 227", 0), 0u);
  EXPECT_EQ(printout.warnings[100].rfind("byte 200: the stream ends inside an image of 20 columns, "
                                         "after 6 of them",
                                         0),
            0u)
      << printout.warnings[100];
}

TEST(StreamInterpreter, ReadsAStreamFromADescriptorAWindowAtATime) {
  // Larger than the window, with images across its edges: the same summary
  // and the same dots as the stream read whole.
  std::string stream;
  // A line is 1506 bytes. The pattern changes from line to line, and so does its number of dots,
  // so a line that is repeated or skipped at a window's edge can alter the totals. Of its 1500
  // columns 961 print, which makes the clipping counts take part in the comparison as well.
  for (int line = 0; line < 400; ++line) stream += image('L', fill(1500, 0x81 + line % 7)) + "\r\n";
  ASSERT_GT(stream.size(), 2 * StreamInput::kWindow);
  const test_support::TempFolder folder("kestravo-preview");
  const std::string path = folder.write_file("input.prn", stream);
  ASSERT_FALSE(path.empty()) << "no temporary file";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd) << std::strerror(errno);
  // interpret fills no dot list, so this sink counts the dots as the passes come, one for each set
  // pin bit. It adds them up during the call and keeps no pointer to the pins.
  struct Collect : DotSink {
    std::size_t dots = 0;
    void strike(const HeadPass& pass) override {
      for (int i = 0; i < pass.columns; ++i) dots += std::popcount(unsigned{pass.pins[i]});
    }
  } sink;
  StreamInput input(fd.get());
  const Printout read = interpret(input, &sink);
  const Printout whole = interpret_stream(stream);
  EXPECT_EQ(sink.dots, whole.dots.size());
  EXPECT_EQ(read.last_y, whole.last_y);
  EXPECT_EQ(read.clipped_columns, whole.clipped_columns);
  EXPECT_EQ(read.warnings, whole.warnings);
}

// Images long enough to be read a word and a vector at a time, with tails
// of every length: their dots, the clipped ones and the neighbouring ones
// are those of the bytes taken one by one.
TEST(StreamInterpreter, LongImagesCountEveryDotOfTheirBytes) {
  // 961 columns fill the line exactly, 1000 and 1013 run over it by 39 and 52, and 23 stays short.
  for (const int count : {23, 961, 1000, 1013}) {
    SCOPED_TRACE(count);
    // ESC Y: 120 dpi double speed, 961 columns to the end of the line.
    std::string data = std::string(9, '\0') + pattern(static_cast<std::size_t>(count) - 9, 7);
    std::int64_t printed = 0, clipped = 0, neighbours = 0;
    for (int i = 0; i < count; ++i) {
      const auto b = static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
      // The first column has no column before it, hence 0. The u suffix matters: it makes `before`
      // unsigned, so `b & before` is unsigned as std::popcount demands, where two unsigned chars
      // would give an int.
      const auto before = i > 0 ? static_cast<unsigned char>(data[i - 1u]) : 0u;
      (i < 961 ? printed : clipped) += std::popcount(unsigned{b});
      // A pin set in both this column and the one before counts once. Clipped columns are left
      // out, as they are never struck.
      if (i < 961) neighbours += std::popcount(b & before);
    }
    const Printout printout = interpret_stream(image('Y', data));
    EXPECT_EQ(static_cast<std::int64_t>(printout.dots.size()), printed);
    EXPECT_EQ(printout.clipped_columns, std::max(0, count - 961));
    EXPECT_EQ(printout.clipped_dots, clipped);
    const std::string said = std::to_string(neighbours) + " dots follow a dot of the same pin";
    const bool told = std::any_of(printout.warnings.begin(), printout.warnings.end(), [&](auto& w) {
      // When no neighbours are expected, the search is for the general phrase, so a warning with
      // any number in it counts as one too many.
      return w.find(neighbours > 0 ? said : "follow a dot") != std::string::npos;
    });
    EXPECT_EQ(told, neighbours > 0) << said;
  }
  // ESC ^ 0: two bytes a column at 60 dpi, 481 columns to the end of the line.
  const std::string data = pattern(std::size_t{2} * 500, 11);
  std::int64_t printed = 0, clipped = 0;
  for (std::size_t i = 0; i < 500; ++i) {
    const auto top = static_cast<unsigned char>(data[2 * i]);
    // Only the high bit of the second byte drives the ninth pin. The other seven bits hold noise
    // here and must not be counted as dots.
    const auto ninth = static_cast<unsigned char>(data[2 * i + 1]) >> 7;
    (i < 481 ? printed : clipped) += std::popcount(unsigned{top}) + ninth;
  }
  const Printout printout = interpret_stream(esc("^") + bytes({0, 500 % 256, 500 / 256}) + data);
  EXPECT_EQ(static_cast<std::int64_t>(printout.dots.size()), printed);
  EXPECT_EQ(printout.clipped_dots, clipped);
}

// 2,800 images of 65,535 blank 60 dpi columns and no line end take the head
// 2.2 billion steps on, further than an int counts: a dot after them lies
// past the line too and is clipped, not drawn. (A sparse file: the columns
// are holes.)
TEST(StreamInterpreter, ImagesWithoutALineEndKeepTheHeadPastTheLine) {
  constexpr int kImages = 2800;
  constexpr off_t kImageBytes = 4 + 65535;
  const test_support::TempFolder folder("kestravo-preview");
  const std::string path = folder.write_file("far.prn", "");
  ASSERT_FALSE(path.empty()) << "no temporary file";
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd) << std::strerror(errno);
  const std::string header = esc("K") + bytes({0xff, 0xff});
  // Writes just the four header bytes of each image, 65539 bytes apart. The gaps read as zeros,
  // which are blank columns.
  for (int i = 0; i < kImages; ++i) {
    ASSERT_EQ(::pwrite(fd.get(), header.data(), header.size(), i * kImageBytes), 4);
  }
  const std::string dot = mark('K');
  // This last write also extends the file past the final image's data, so that image is complete
  // and the stream ends after a whole command. pwrite does not move the descriptor's offset, which
  // is still at the start for the reader.
  ASSERT_EQ(::pwrite(fd.get(), dot.data(), dot.size(), kImages * kImageBytes), 5);
  StreamInput input(fd.get());
  const Printout printout = interpret(input, nullptr);
  EXPECT_FALSE(printout.any_dots);
  // The first 481 columns lie on the line and are blank, so they are neither clipped nor dots. The
  // 1 added at the end is the mark's own column, and its dot is the single clipped one.
  EXPECT_EQ(printout.clipped_columns, std::int64_t{kImages} * 65535 - 481 + 1);
  EXPECT_EQ(printout.clipped_dots, 1);
}

TEST(StreamInterpreter, NoticesNeighbouringDotsInDoubleSpeedImages) {
  // The second column repeats the pin of the first and is the one neighbour. The fourth follows a
  // blank column and does not count. All three dots are still drawn; the warning takes nothing
  // away.
  const Printout printout = interpret_stream(image('Y', bytes({0x80, 0x80, 0, 0x80})));
  EXPECT_EQ(printout.dots.size(), 3u);
  ASSERT_EQ(printout.warnings.size(), 1u);
  EXPECT_NE(printout.warnings[0].find("1 dots follow a dot of the same pin"), std::string::npos);
}

}  // namespace
}  // namespace kestravo::preview

namespace kestravo::preview {
namespace {

// The table for 128-255 (ESC t) and the national set (ESC R) choose which
// glyph a byte prints, as the printer's own table has it: pairs of streams
// that must print the same dots, or must not.
TEST(StreamInterpreter, CharacterTablesAndNationalSetsChooseTheGlyphs) {
  struct Case {
    const char* name;
    std::string stream;
    std::string same_as;
    bool same;
  };
  const Case kCases[] = {
      {"from power-on, code page 437: 0x82 is e acute, not e", "\x82", "e", false},
      {"ESC R 2 (Germany): [ is the table's A diaeresis", esc("R\x02") + "[", "\x8e", true},
      {"ESC R 3 (United Kingdom): # is the pound sign", esc("R\x03") + "#", "\x9c", true},
      {"ESC R 0 gives the USA set back", esc("R\x02") + esc(std::string("R\0", 2)) + "[", "[",
       true},
      {"the national set leaves 128-255 alone", esc("R\x02") + "\x8e", "\x8e", true},
      {"ESC t 0 (italic): 0xe5 is e leaning, not upright", esc(std::string("t\0", 2)) + "\xe5", "e",
       false},
      {"ESC t 0 leaves 0-127 upright", esc(std::string("t\0", 2)) + "e", "e", true},
      {"ESC t 1 gives the graphics table back", esc(std::string("t\0", 2)) + esc("t\x01") + "\x82",
       "\x82", true},
      {"ESC @ gives the power-on tables back",
       esc(std::string("t\0", 2)) + esc("R\x02") + esc("@") + "\x82[", "\x82[", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Printout printout = interpret_stream(c.stream);
    EXPECT_TRUE(printout.warnings.empty()) << printout.warnings[0];
    // Compared as sets of dots, so the order of striking plays no part. Cases with `same` false
    // need the two glyphs to differ, which catches a table that was selected but had no effect.
    EXPECT_EQ(dot_set(printout) == dot_set(interpret_stream(c.same_as)), c.same);
  }
}

TEST(StreamInterpreter, EveryByteFrom128HasAGlyphAndLinesJoin) {
  std::string upper;
  // 128 characters are more than the 80 that fit on a line, so this text also wraps once, which
  // must not cause a warning.
  for (int c = 128; c < 256; ++c) upper += static_cast<char>(c);
  EXPECT_TRUE(interpret_stream(upper).warnings.empty());
  // Two horizontal lines side by side: the middle pin strikes every 1/60
  // inch across both cells, the cells' blank column too.
  std::set<std::int32_t> middle;
  for (const Dot& dot : interpret_stream("\xc4\xc4").dots) {
    // The fifth of the nine pins, 12 steps down. Two cells of 72 steps hold six columns of 12
    // each, so the line must have dots at 0, 12 and so on up to 132.
    if (dot.y == 4 * kPinPitch) middle.insert(dot.x);
  }
  std::set<std::int32_t> every_column;
  for (int column = 0; column < 12; ++column) every_column.insert(column * kXStepsPerInch / 60);
  EXPECT_EQ(middle, every_column);
  // An italic glyph leans: L's middle rows lie half a dot (1/120 inch) to
  // the right of its foot, its top rows a whole dot.
  std::set<std::pair<std::int32_t, std::int32_t>> leaning;
  for (const Dot& dot : interpret_stream(esc(std::string("t\0", 2)) + "\xcc").dots) {
    // Keeps the first two 60 dpi columns, enough for the stem and the beginning of the foot. The
    // dot at 2 * half in row 6 is therefore the foot's next column, not a lean.
    if (dot.x < kXStepsPerInch / 60 * 2) leaning.insert({dot.y / kPinPitch, dot.x});
  }
  const std::int32_t half = kXStepsPerInch / 120;
  EXPECT_EQ(leaning, (std::set<std::pair<std::int32_t, std::int32_t>>{{0, 2 * half},
                                                                      {1, 2 * half},
                                                                      {2, 2 * half},
                                                                      {3, half},
                                                                      {4, half},
                                                                      {5, half},
                                                                      {6, 0},
                                                                      {6, 2 * half}}));
}

TEST(StreamInterpreter, WarnsOfBoxesAndOfTablesThePrinterDoesNotHave) {
  struct Case {
    const char* name;
    std::string stream;
    std::string warning;
  };
  const Case kCases[] = {
      {"128-159 of the italic table", "ab" + esc(std::string("t\0", 2)) + "\x85\x90",
       "byte 5: 2 characters 128-159 or 255 of the italic table (ESC t 0) have no glyph and are "
       "drawn as boxes; the first here"},
      {"ESC t 5", esc("t\x05") + "a",
       "byte 0: ESC t 5 selects a character table this printer "
       "does not have; kept the one in force"},
      {"ESC R 64", esc("R\x40") + "a",
       "byte 0: ESC R 64 selects a national set this printer "
       "does not have; kept the one in force"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Printout printout = interpret_stream(c.stream);
    ASSERT_EQ(printout.warnings.size(), 1u);
    // The whole text is compared here, not just its beginning, so a change of wording has to be
    // made in this table too. The first case starts at byte 5 because two letters and a three-byte
    // command come before the first boxed character.
    EXPECT_EQ(printout.warnings[0], c.warning);
  }
}

}  // namespace
}  // namespace kestravo::preview
