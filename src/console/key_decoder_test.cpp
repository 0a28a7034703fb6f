/*
 * Feeds the key decoder terminal bytes at made-up times and compares the keys that come out. Broad
 * behaviour is written as rows of reads and expected keys, which one helper plays through a fresh
 * decoder each, ending with a tick past the ESC timeout. The later tests drive a decoder by hand,
 * since they turn on the exact moment of a feed, a tick or a question about the time left. Time is
 * always passed in, so nothing sleeps.
 */
#include "console/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/keys.h"

namespace kestravo {
namespace {

using std::chrono::milliseconds;
using Keys = std::vector<std::string>;
using keys::Scan;

const Clock::time_point kStart{std::chrono::seconds(1000)};

// ESC stands in a literal of its own because a hex escape takes in all hex digits that follow:
// "\x1ba" would be one escape of value 0x1BA, not ESC and a.
std::string esc(std::string_view rest) {
  return "\x1b" + std::string(rest);
}
std::string pc(Scan scan) {
  return keys::pc_key(scan);
}
// Alt chords have no names of their own: the scan code of Alt plus the key.
std::string alt(int scan) {
  // alt(30) is the two characters 0 and 30, the key expected for ESC a.
  return keys::pc_key(static_cast<unsigned char>(scan));
}
std::string ch(int code) {
  return std::string(1, static_cast<char>(code));
}

// Takes the keys out of the decoder, so a second call returns only what was decoded since.
Keys drain(KeyDecoder& decoder) {
  Keys keys;
  while (auto key = decoder.next_key()) keys.push_back(*key);
  return keys;
}

struct Case {
  const char* name;
  std::vector<std::string> reads;  // each fed as one burst, 1 ms apart
  Keys keys;                       // everything decoded once the input settled
  // A row that leaves this out demands silence: an unknown escape sequence is dropped without a
  // bell, while a character outside CP437 rings it.
  bool bell = false;
};

// Feeds the reads, then lets the ESC timeout pass; afterwards nothing may be
// left pending.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A new decoder for each row keeps pending bytes, undelivered keys or a bell from leaking into
    // the next one.
    KeyDecoder decoder;
    auto now = kStart;
    for (const std::string& read : row.reads) {
      decoder.feed(read, now);
      now += milliseconds(1);
    }
    // The clock already stands 1 ms past the last read, so this tick comes 51 ms after it and
    // settles whatever was still waiting for more bytes.
    decoder.tick(now + KeyDecoder::kEscTimeout);
    EXPECT_EQ(drain(decoder), row.keys);
    EXPECT_EQ(decoder.take_bell(), row.bell);
    EXPECT_EQ(decoder.pending_timeout(now + KeyDecoder::kEscTimeout), std::nullopt);
  }
}

// The 1 ms between feeds is what makes CR and LF two ENTERs in the two-read row, not the split
// itself: the fuzz target demands equal keys when a burst is fed byte by byte at one moment.
TEST(KeyDecoder, OneCharacterKeys) {
  run_cases({
      {"CR is ENTER", {"\r"}, {"\r"}},
      {"LF is ENTER", {"\n"}, {"\r"}},
      {"CR LF in one read is one ENTER", {"\r\n"}, {"\r"}},
      {"CR CR LF in one read is two ENTERs", {"\r\r\n"}, {"\r", "\r"}},
      {"LF CR is two ENTERs", {"\n\r"}, {"\r", "\r"}},
      {"CR and LF in two reads are two ENTERs", {"\r", "\n"}, {"\r", "\r"}},
      {"a pasted line ending in CR LF", {"L\r\nx"}, {"L", "\r", "x"}},
      {"DEL is Backspace", {"\x7f"}, {"\x08"}},
      {"BS is Backspace", {"\x08"}, {"\x08"}},
      {"Tab", {"\t"}, {"\t"}},
      {"Ctrl+A and Ctrl+Z", {"\x01\x1a"}, {ch(1), ch(26)}},
      {"Ctrl+C arrives as a byte", {"\x03"}, {ch(3)}},
      {"printable ASCII in order", {"aZ~ "}, {"a", "Z", "~", " "}},
      {"NUL (Ctrl+Space) gives nothing", {std::string(1, '\0') + "x"}, {"x"}},
      {"lone ESC after the timeout", {esc("")}, {ch(27)}},
      {"ESC twice", {esc("\x1b")}, {ch(27), ch(27)}},
  });
}

// The modifier forms, such as ESC [1;5A, ESC [3^ and ESC O2Q, are not in the built-in table, so
// the decoder itself must reduce them to the plain key. ESC O is both Alt+O and the start of the
// SS3 forms; with nothing behind it, only the timeout can decide.
TEST(KeyDecoder, SequencesOfEveryFamily) {
  run_cases({
      // xterm normal mode
      {"xterm Up", {esc("[A")}, {pc(Scan::kUp)}},
      {"xterm Down", {esc("[B")}, {pc(Scan::kDown)}},
      {"xterm Right", {esc("[C")}, {pc(Scan::kRight)}},
      {"xterm Left", {esc("[D")}, {pc(Scan::kLeft)}},
      {"xterm Home", {esc("[H")}, {pc(Scan::kHome)}},
      {"xterm End", {esc("[F")}, {pc(Scan::kEnd)}},
      // xterm application mode
      {"application Up", {esc("OA")}, {pc(Scan::kUp)}},
      {"application Left", {esc("OD")}, {pc(Scan::kLeft)}},
      {"application Home", {esc("OH")}, {pc(Scan::kHome)}},
      {"application End", {esc("OF")}, {pc(Scan::kEnd)}},
      {"application F1", {esc("OP")}, {pc(Scan::kF1)}},
      {"application F4", {esc("OS")}, {pc(Scan::kF4)}},
      {"keypad Enter", {esc("OM")}, {"\r"}},
      {"keypad 7", {esc("Ow")}, {"7"}},
      // VT220
      {"VT220 Home", {esc("[1~")}, {pc(Scan::kHome)}},
      {"VT220 Ins", {esc("[2~")}, {pc(Scan::kInsert)}},
      {"VT220 Del", {esc("[3~")}, {pc(Scan::kDelete)}},
      {"VT220 End", {esc("[4~")}, {pc(Scan::kEnd)}},
      {"VT220 PgUp", {esc("[5~")}, {pc(Scan::kPageUp)}},
      {"VT220 PgDn", {esc("[6~")}, {pc(Scan::kPageDown)}},
      {"VT220 F5", {esc("[15~")}, {pc(Scan::kF5)}},
      {"VT220 F6", {esc("[17~")}, {pc(Scan::kF6)}},
      {"VT220 F10", {esc("[21~")}, {pc(Scan::kF10)}},
      {"VT220 F11", {esc("[23~")}, {pc(Scan::kF11)}},
      {"VT220 F12", {esc("[24~")}, {pc(Scan::kF12)}},
      // rxvt
      {"rxvt Home", {esc("[7~")}, {pc(Scan::kHome)}},
      {"rxvt End", {esc("[8~")}, {pc(Scan::kEnd)}},
      {"rxvt F1", {esc("[11~")}, {pc(Scan::kF1)}},
      {"rxvt F4", {esc("[14~")}, {pc(Scan::kF4)}},
      {"rxvt shifted Up", {esc("[a")}, {pc(Scan::kUp)}},
      {"rxvt Ctrl+Del", {esc("[3^")}, {pc(Scan::kDelete)}},
      {"rxvt Shift+Del", {esc("[3$")}, {pc(Scan::kDelete)}},
      // Linux console
      {"Linux F1", {esc("[[A")}, {pc(Scan::kF1)}},
      {"Linux F5", {esc("[[E")}, {pc(Scan::kF5)}},
      // xterm modifier forms give the plain key
      {"Ctrl+Up", {esc("[1;5A")}, {pc(Scan::kUp)}},
      {"Shift+End", {esc("[1;2F")}, {pc(Scan::kEnd)}},
      {"Shift+F1", {esc("[1;2P")}, {pc(Scan::kF1)}},
      {"Ctrl+Del", {esc("[3;5~")}, {pc(Scan::kDelete)}},
      {"old xterm Shift+F2", {esc("O2Q")}, {pc(Scan::kF2)}},
      // Alt chords
      {"Alt+a", {esc("a")}, {alt(30)}},
      {"Alt+Shift+Q", {esc("Q")}, {alt(16)}},
      {"Alt+M", {esc("m")}, {alt(50)}},
      {"Alt+1 and Alt+0", {esc("1") + esc("0")}, {alt(120), alt(129)}},
      {"Alt+comma has no PC key", {esc(",") + "x"}, {"x"}},
      {"Alt+e-acute has no PC key", {esc("é") + "x"}, {"x"}},
      {"ESC O alone is Alt+O", {esc("O")}, {alt(24)}},
      {"Shift+Tab", {esc("[Z")}, {pc(Scan::kShiftTab)}},
      // several keys in one burst
      {"keys and sequences together",
       {"a" + esc("[A") + "b" + esc("OB")},
       {"a", pc(Scan::kUp), "b", pc(Scan::kDown)}},
  });
}

// An unfinished UTF-8 character is held between reads just as an escape sequence is. E2 94 80
// arrives in three reads and makes U+2500, which is 0xC4 in CP437.
TEST(KeyDecoder, SplitReadsStillGiveOneKey) {
  run_cases({
      {"CSI split after ESC", {esc(""), "[A"}, {pc(Scan::kUp)}},
      {"CSI split byte by byte", {esc(""), "[", "1", "5", "~"}, {pc(Scan::kF5)}},
      {"SS3 split", {esc("O"), "P"}, {pc(Scan::kF1)}},
      {"modifier form split", {esc("[1;"), "5D"}, {pc(Scan::kLeft)}},
      {"UTF-8 split", {"\xc3", "\xa9"}, {ch(0x82)}},
      {"three-byte UTF-8 split twice", {"\xe2", "\x94", "\x80"}, {ch(0xC4)}},
  });
}

// A bad or unmapped character costs only its own bytes: after the lead byte C3, the x is still
// delivered. C0 AF would work out to 0x2F, a slash, but overlong forms are refused. A character
// cut short by the timeout rings the bell, unlike a cut-short CSI.
TEST(KeyDecoder, UnicodeInput) {
  run_cases({
      {"e-acute", {"é"}, {ch(0x82)}},
      {"sharp s", {"ß"}, {ch(0xE1)}},
      {"Greek beta is the same glyph", {"β"}, {ch(0xE1)}},
      {"Greek mu is the micro sign", {"μ"}, {ch(0xE6)}},
      {"box drawing", {"╬"}, {ch(0xCE)}},
      {"no-break space", {"\xc2\xa0"}, {ch(0xFF)}},
      {"house", {"⌂"}, {ch(0x7F)}},
      {"euro sign is not in CP437", {"€x"}, {"x"}, true},
      {"smiley would be Ctrl+A", {"☺x"}, {"x"}, true},
      {"four-byte character", {"\xf0\x9f\x98\x80"}, {}, true},
      {"stray byte 0xE9", {"\xe9x"}, {"x"}, true},
      {"stray continuation byte", {"\x80x"}, {"x"}, true},
      {"overlong form of a slash", {"\xc0\xafx"}, {"x"}, true},
      {"overlong three-byte form", {"\xe0\x80\xafx"}, {"x"}, true},
      {"surrogate", {"\xed\xa0\x80x"}, {"x"}, true},
      {"lead byte then ASCII", {"\xc3x"}, {"x"}, true},
      {"character cut short by the timeout", {"\xe2\x94"}, {}, true},
  });
}

// The letter after each unknown sequence shows where the decoder picks up again; dropping too
// little would type the tail, such as 99~. CR or ESC inside a CSI ends it and still counts itself,
// so ESC [12 CR gives ENTER.
TEST(KeyDecoder, UnknownSequencesAreDroppedWhole) {
  run_cases({
      {"unknown CSI n ~", {esc("[99~") + "a"}, {"a"}},
      {"CSI with private parameters", {esc("[?1;2c") + "a"}, {"a"}},
      {"CSI with an intermediate byte", {esc("[2 q") + "a"}, {"a"}},
      {"keypad 5 (CSI E)", {esc("[E") + "a"}, {"a"}},
      {"unknown SS3", {esc("Oz") + "a"}, {"a"}},
      {"unknown Linux console form", {esc("[[Z") + "a"}, {"a"}},
      {"CSI broken off by CR", {esc("[12\r")}, {"\r"}},
      {"CSI broken off by ESC", {esc("[1") + esc("[B")}, {pc(Scan::kDown)}},
      {"CSI cut short by the timeout", {esc("[1;")}, {}},
      {"ESC [ alone", {esc("[")}, {}},
  });
}

TEST(KeyDecoder, LoneEscResolvesOnlyAfterTheTimeout) {
  KeyDecoder decoder;
  decoder.feed(esc(""), kStart);
  EXPECT_EQ(decoder.next_key(), std::nullopt);
  EXPECT_EQ(decoder.pending_timeout(kStart + milliseconds(10)), milliseconds(40));

  decoder.tick(kStart + milliseconds(49));
  EXPECT_EQ(decoder.next_key(), std::nullopt);
  EXPECT_EQ(decoder.pending_timeout(kStart + milliseconds(49)), milliseconds(1));
  // 30 ms overdue is reported as 0, not as a negative wait. Asking does not settle the ESC; that
  // takes a tick or a feed.
  EXPECT_EQ(decoder.pending_timeout(kStart + milliseconds(80)), milliseconds(0));

  // The limit is inclusive: at exactly 50 ms the ESC becomes a key.
  decoder.tick(kStart + milliseconds(50));
  EXPECT_EQ(drain(decoder), Keys{ch(27)});
  EXPECT_EQ(decoder.pending_timeout(kStart + milliseconds(50)), std::nullopt);
}

TEST(KeyDecoder, EscFollowedQuicklyByASequenceKeepsBoth) {
  KeyDecoder decoder;
  decoder.feed(esc(""), kStart);
  // The second ESC settles the first as a key at once, 40 ms before its timeout.
  decoder.feed(esc("[A"), kStart + milliseconds(10));
  EXPECT_EQ(drain(decoder), (Keys{ch(27), pc(Scan::kUp)}));
  EXPECT_EQ(decoder.pending_timeout(kStart + milliseconds(10)), std::nullopt);
}

TEST(KeyDecoder, StaleEscIsNotJoinedWithLaterBytes) {
  // Without a tick in between: a letter typed long after ESC is no Alt chord.
  KeyDecoder decoder;
  decoder.feed(esc(""), kStart);
  // No tick has run, so feed must compare its own time with the pending ESC before taking in the
  // x.
  decoder.feed("x", kStart + milliseconds(200));
  EXPECT_EQ(drain(decoder), (Keys{ch(27), "x"}));
}

TEST(KeyDecoder, TimeoutCountsFromTheLastBytes) {
  // A slow terminal that sends a sequence in pieces 30 ms apart.
  KeyDecoder decoder;
  decoder.feed(esc(""), kStart);
  decoder.feed("[2", kStart + milliseconds(30));
  // 60 ms after the ESC but only 30 ms after "[2", so the sequence must still be waiting.
  decoder.tick(kStart + milliseconds(60));
  EXPECT_EQ(decoder.next_key(), std::nullopt);
  decoder.feed("~", kStart + milliseconds(70));
  EXPECT_EQ(drain(decoder), Keys{pc(Scan::kInsert)});
}

TEST(KeyDecoder, TerminalKeyStrings) {
  KeyDecoder decoder;
  decoder.add_sequences({
      {esc("[Q"), pc(Scan::kF1)},         // a CSI form no built-in knows
      {esc("P"), pc(Scan::kF2)},          // an old terminal's two-byte form, else Alt+P
      {esc("[5~"), pc(Scan::kPageDown)},  // overrides the built-in PgUp
      {"\x7f", pc(Scan::kDelete)},        // not an escape sequence: ignored
  });
  // No tick follows, so all four keys must come out of this one feed.
  decoder.feed(esc("[Q") + esc("P") + esc("[5~") + "\x7f", kStart);
  EXPECT_EQ(drain(decoder), (Keys{pc(Scan::kF1), pc(Scan::kF2), pc(Scan::kPageDown), "\x08"}));
}

TEST(KeyDecoder, ResetDropsPendingAndDecodedKeys) {
  KeyDecoder decoder;
  // Leaves two decoded keys undelivered and a CSI begun, so that reset has both kinds of state to
  // drop.
  decoder.feed("ab" + esc("[1"), kStart);
  decoder.feed("€", kStart);
  decoder.reset();
  EXPECT_FALSE(decoder.take_bell());
  EXPECT_EQ(decoder.next_key(), std::nullopt);
  EXPECT_EQ(decoder.pending_timeout(kStart), std::nullopt);
  // Were ESC [1 still pending, this byte would complete ESC [1~, which is Home.
  decoder.feed("~", kStart);
  EXPECT_EQ(drain(decoder), Keys{"~"});
}

}  // namespace
}  // namespace kestravo
