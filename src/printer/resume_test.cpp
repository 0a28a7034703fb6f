#include "printer/resume.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "printer/fake_port.h"

namespace kestravo {
namespace {

const std::string kCanCr = "\x18\r";
const std::string kSpacing8 =
    "\x1b"
    "A\x08";
const std::string kReset = "\x1b@";
const std::string kShiftOut = "\x0e";
std::string zeros(std::size_t n) {
  return std::string(n, '\0');
}
// ESC K nL nH, then the columns.
std::string image(int count, char column) {
  return std::string{'\x1b', 'K', static_cast<char>(count % 256), static_cast<char>(count / 256)} +
         std::string(static_cast<std::size_t>(count), column);
}

// The tracker's answer at a fault, for small streams whose every offset is
// worked out by hand. The resumption is what the resumed job sends first:
// the completion, CAN CR, the printer state, then the job from `from`.
TEST(ResumeTracker, CompletesTheCommandAndResendsThePassInItsState) {
  // Offsets: ESC A 8 at 0-2, "AB" 3-4, CR LF 5-6, ESC K 2 0 at 7-10, its
  // columns 11-12, CR LF 13-14, ESC @ 15-16, CR LF 17-18, "TXT" 19-21, CR LF.
  const std::string stream =
      kSpacing8 + "AB\r\n" + image(2, '\x7f') + "\r\n" + kReset + "\r\n" + "TXT\r\n";
  struct Case {
    const char* name;
    std::uint64_t confirmed, written;
    std::string completion;
    std::uint64_t from;
    std::string state;
  };
  const Case cases[] = {
      // The printer may have stopped anywhere from the pass start on (a
      // print server acknowledges bytes it has not passed on): the
      // completion also ends the commands before the confirmed byte.
      {"inside the first pass's ESC A", 2, 2, kShiftOut, 0, ""},
      {"a text pass after its ESC A", 4, 4, kShiftOut, 0, ""},
      {"the first byte of a pass", 7, 7, "", 7, kSpacing8},
      {"after a lone ESC", 8, 8, kShiftOut, 7, kSpacing8},
      // SO ends the lone ESC the pass may still stand after; to the point
      // after the low byte it is the count's high byte, 14 * 256 + 2
      // columns, sent blank. The longest completion serves every point.
      {"the count's high byte missing", 10, 10, kShiftOut + zeros(14 * 256 + 2), 7, kSpacing8},
      {"one column missing", 12, 12, kShiftOut + zeros(14 * 256 + 2), 7, kSpacing8},
      {"between the pass's CR and LF", 14, 14, kShiftOut + zeros(14 * 256 + 2), 7, kSpacing8},
      {"a window over the count", 9, 12, kShiftOut + zeros(14 * 256 + 2), 7, kSpacing8},
      {"the reset's pass", 16, 16, kShiftOut, 15, kSpacing8},
      {"after the job's reset", 20, 20, "", 19, kReset},
      {"a window over a line end and into the reset", 12, 20, kShiftOut + zeros(14 * 256 + 2), 7,
       kSpacing8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeTracker tracker;
    tracker.sent(stream);
    const ResumeTracker::Resume resume = tracker.after_fault(c.confirmed, c.written);
    EXPECT_EQ(resume.prefix, c.completion + kCanCr + c.state);
    EXPECT_EQ(resume.from, c.from);
    EXPECT_EQ(tracker.held(resume.from), stream.substr(c.from));
  }
}

TEST(ResumeTracker, KeepsOnlyThePassOfTheFirstUnconfirmedByte) {
  ResumeTracker tracker;
  tracker.sent("AB\r\nCD\r");
  EXPECT_EQ(tracker.held_from(), 0U);
  tracker.confirmed(5);
  EXPECT_EQ(tracker.held_from(), 4U);
  EXPECT_EQ(tracker.held(4), "CD\r");
  EXPECT_EQ(tracker.held(3), "");
  // A CR with no LF after it ends its pass when the next byte comes.
  tracker.confirmed(7);
  EXPECT_EQ(tracker.held_from(), 4U);
  tracker.sent("E");
  EXPECT_EQ(tracker.held_from(), 7U);
  // Offsets before the last confirmed one, or past the end, are clamped.
  tracker.confirmed(2);
  EXPECT_EQ(tracker.after_fault(0, 100).from, 7U);
  EXPECT_EQ(tracker.sent_count(), 8U);
}

// A long caption line, its line end sent as a piece of its own: once the
// line is confirmed the tracker keeps only what it must, and what it keeps
// and what comes after are the job's bytes in order.
TEST(ResumeTracker, KeepsTheRightBytesAfterALongLine) {
  std::string line(3 * 1024 * 1024 + 5, 'a');
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
  ResumeTracker tracker;
  tracker.sent(line);
  tracker.sent("\r\n");
  EXPECT_EQ(tracker.held(0), line + "\r\n");
  // Its last 80 characters and the line end are not confirmed yet.
  tracker.confirmed(line.size() - 50);
  const std::uint64_t last_pass = line.size() - line.size() % 80;
  EXPECT_EQ(tracker.held_from(), last_pass);
  tracker.sent("next\r\n");
  EXPECT_EQ(tracker.held(last_pass), line.substr(last_pass) + "\r\nnext\r\n");
  EXPECT_EQ(tracker.after_fault(line.size() - 50, tracker.sent_count()).from, last_pass);
}

// The parameters of the commands a caption line may hold are not line ends:
// ESC Q 13 sets the right margin, and the pass still begins at the line's
// start. The same line with a margin of 80 resumes from there too.
TEST(ResumeTracker, ACommandsParameterIsNotALineEnd) {
  for (const char margin : {'\x0d', '\x50'}) {
    SCOPED_TRACE(static_cast<int>(margin));
    const std::string line = std::string("ab\x1bQ") + margin + "cd\r\n";
    ResumeTracker tracker;
    tracker.sent(line);
    const ResumeTracker::Resume resume = tracker.after_fault(6, 6);
    EXPECT_EQ(resume.from, 0U);
    EXPECT_EQ(resume.prefix, kShiftOut + kCanCr);  // the printer may stand after the ESC
  }
}

// What a fault leaves behind, and the port's one answer at the retry: "AB"
// CR LF goes through, then "CDEF" CR LF is cut off after "CD", and the
// retry writes the rest of it.
TEST(JobResume, TheRetryGoesOnAsThePortSays) {
  using From = Continuation::From;
  struct Case {
    const char* name;
    bool at_line;                        // the port reports bytes unconfirmed
    std::uint64_t unconfirmed;           // what it reports after each write
    std::optional<Continuation> answer;  // after the fault
    std::string received;
  } const kCases[] = {
      {"a port that keeps the stream exact", false, 0, std::nullopt, "AB\r\nCDEF\r\n"},
      {"a print server's connection that stalled and stays", true, 0,
       Continuation{From::kNextByte, 0}, "AB\r\nCDEF\r\n"},
      {"a printer that may have lost what it took", true, 0, Continuation{From::kLine, 0},
       "AB\r\nCD" + kCanCr + "CDEF\r\n"},
      {"the bytes in doubt reach into the line before", true, 3, Continuation{From::kLine, 3},
       "AB\r\nCD" + kCanCr + "AB\r\nCDEF\r\n"},
      {"a stalled driver that delivers its transfer", true, 3, Continuation{From::kLine, 0},
       "AB\r\nCD" + kCanCr + "CDEF\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingPort port;
    port.at_line = c.at_line;
    port.unconfirmed_count = c.unconfirmed;
    port.after_fault_answer = c.answer;
    port.fail_at(6, ErrorCode::kDeviceTimeout);
    ASSERT_EQ(port.open(), std::nullopt);
    JobResume resume;
    resume.opened(port);
    const std::string_view first = "AB\r\n";
    const std::string_view second = "CDEF\r\n";
    const std::string_view rest = second.substr(2);
    EXPECT_EQ(resume.write(port, std::span(&first, 1)).fault, std::nullopt);
    const WriteResult cut = resume.write(port, std::span(&second, 1));
    EXPECT_EQ(cut.accepted, 2U);
    EXPECT_EQ(cut.fault, ErrorCode::kDeviceTimeout);
    resume.before_retry(port);
    const WriteResult retry = resume.write(port, std::span(&rest, 1));
    EXPECT_EQ(retry.accepted, rest.size()) << "the resumption is not counted";
    EXPECT_EQ(retry.fault, std::nullopt);
    EXPECT_EQ(port.received, c.received);
  }
}

}  // namespace
}  // namespace kestravo
