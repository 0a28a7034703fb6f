#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/fake_terminal.h"
#include "recovery/recovery_handler.h"
#include "support/screen_texts.h"

namespace kestravo {
namespace {

using std::chrono::milliseconds;

using test_support::kMessageA;
using test_support::kMessageB;
using test_support::kMessageC;
using test_support::kMessageD;
using test_support::kMessageE;  // 101 characters: the first 80 fill row 2, the rest go on in row 3
using test_support::kMessageF;
constexpr char kMessageG1[] =
    "Invalid path: zumoini$ (EXAMPLE = ZUMO.EXE D:\\DIRECTRY\\MYFIL.INI).";
constexpr char kMessageG2[] = "Press ESC to return to DOS.";

constexpr char kHitAnyKey[] = "Hit any key to return to system";

// Keys that the recovery handler reads and drops while it waits: an arrow key, a function
// key, an Alt chord (all three two-character keys), a letter, Backspace.
const std::vector<std::string> kOtherKeys = {"\x1b[A", "\x1bOP", "\x1bx", "q", "\x7f"};

// The console on a scripted terminal, and the recovery handler on that
// console with the caption file's path and flag.
class RecoveryRig {
 public:
  FakeTerminal terminal;
  Console console{terminal};
  CaptionFileState caption;
  RecoveryHandler recovery{console, caption};

  const Screen& screen() const { return console.screen(); }
  // Row r of the screen, trailing blanks removed.
  std::string row(int r) const {
    std::string text = screen().row_text(r);
    return text.erase(text.find_last_not_of(' ') + 1);
  }
  // The text of rows first..last.
  std::vector<std::string> rows(int first, int last) const {
    std::vector<std::string> out;
    for (int r = first; r <= last; ++r) out.push_back(row(r));
    return out;
  }
};

// What handle_error did: returned an action, ended the program, or was still
// waiting for a key when the script ran out.
struct Outcome {
  std::optional<RecoveryAction> action;
  bool ended = false;
  bool waiting = false;
};

Outcome handle(RecoveryRig& rig, ErrorCode code) {
  Outcome outcome;
  try {
    outcome.action = rig.recovery.handle_error(code);
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.exit_status, 0);
    outcome.ended = true;
  } catch (const FakeTerminal::OutOfInput&) {
    outcome.waiting = true;
  }
  return outcome;
}

TEST(HandleErrorTest, EachCodeShowsItsMessageAndWaitsOrContinues) {
  struct Case {
    const char* name;
    int code;
    std::vector<std::string> message_rows;  // from row 2 on, under the step's own row
    bool waits;                             // for ENTER or ESC; otherwise continue_next
  } const kCases[] = {
      {"device timeout", 24, {kMessageA}, true},
      {"device fault", 25, {kMessageA}, true},
      {"out of paper", 27, {kMessageA}, true},
      {"device I/O error", 57, {kMessageB}, true},
      {"disk-media error", 72, {kMessageB}, true},
      {"disk full", 61, {kMessageC}, true},
      {"too many files", 67, {kMessageC}, true},
      {"device unavailable", 68, {kMessageD}, true},
      // Row 2 holds the first 80 characters (the 80th, a blank, trimmed here).
      {"permission denied wraps", 70, {kMessageE.substr(0, 79), kMessageE.substr(80)}, true},
      {"disk not ready, never G", 71, {kMessageF}, true},
      {"path not found, both rows", 76, {kMessageG1, kMessageG2}, true},
      // No message, but still a wait.
      {"path/file access error", 75, {}, true},
      {"illegal function call", 5, {}, true},
      {"overflow", 6, {}, true},
      {"code without a name", 200, {}, true},
      // A caption file that cannot be opened: flag set, nothing printed, no wait.
      {"bad file name or number", 52, {}, false},
      {"file not found", 53, {}, false},
      {"bad file name", 64, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecoveryRig rig;
    rig.console.print_line("output of the steps so far");
    for (const auto& key : kOtherKeys) rig.terminal.type(key);
    rig.terminal.type("\r");

    const Outcome outcome = handle(rig, static_cast<ErrorCode>(c.code));

    ASSERT_TRUE(outcome.action.has_value());
    // The screen is not cleared: the message goes where the cursor stood.
    EXPECT_EQ(rig.row(1), "output of the steps so far");
    std::vector<std::string> expected = c.message_rows;
    expected.resize(4);  // and the rows below it stay blank
    EXPECT_EQ(rig.rows(2, 5), expected);
    EXPECT_EQ(rig.screen().cursor_row(), 2 + static_cast<int>(c.message_rows.size()));
    EXPECT_EQ(rig.screen().cursor_column(), 1);
    if (c.waits) {
      // Every other key was read and dropped; ENTER retries.
      EXPECT_EQ(*outcome.action, RecoveryAction::retry);
      EXPECT_EQ(rig.terminal.chunks_left(), 0u);
      EXPECT_EQ(rig.caption.open_error_flag, OpenErrorFlag::kClear);
    } else {
      EXPECT_EQ(*outcome.action, RecoveryAction::continue_next);
      EXPECT_EQ(rig.terminal.chunks_left(), kOtherKeys.size() + 1) << "read keys";
      EXPECT_EQ(rig.caption.open_error_flag, OpenErrorFlag::kCannotOpen);
    }
  }
}

TEST(HandleErrorTest, EscEndsTheProgramAndPrintsNothingMore) {
  // Messages D and G name only ESC; A names both; 75 shows none.
  struct Case {
    ErrorCode code;
    std::vector<std::string> rows;  // rows 2 to 4
  } const kCases[] = {
      {ErrorCode::kOutOfPaper, {kMessageA, "", ""}},
      {ErrorCode::kPathNotFound, {kMessageG1, kMessageG2, ""}},
      {ErrorCode::kPathFileAccessError, {"", "", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    RecoveryRig rig;
    rig.console.print_line("step");
    rig.terminal.type("\x1b[B");
    rig.terminal.type("x");
    rig.terminal.type("\x1b");  // a lone ESC, settled by the decoder's timeout
    rig.terminal.type("\r");    // never read

    const Outcome outcome = handle(rig, c.code);

    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(rig.terminal.chunks_left(), 1u);
    EXPECT_EQ(rig.row(1), "step");
    EXPECT_EQ(rig.rows(2, 4), c.rows);
    EXPECT_EQ(rig.screen().snapshot().find(kHitAnyKey), std::string::npos);
  }
}

TEST(HandleErrorTest, EnterIsForgottenAfterEachRetry) {
  RecoveryRig rig;
  rig.terminal.type("\r");
  EXPECT_EQ(handle(rig, ErrorCode::kDeviceTimeout).action, RecoveryAction::retry);
  // The next fault needs a key of its own: the ENTER was used up.
  EXPECT_TRUE(handle(rig, ErrorCode::kDeviceTimeout).waiting);
  // The message was printed again, on the next row.
  EXPECT_EQ(rig.rows(1, 3), (std::vector<std::string>{kMessageA, kMessageA, ""}));
}

TEST(HandleErrorTest, KeysTypedAheadAnswerTheWait) {
  // An ENTER typed while the step was still running, behind other keys.
  RecoveryRig rig;
  rig.terminal.type("ab\r");
  rig.console.wait_key();  // the step took the "a"
  EXPECT_EQ(handle(rig, ErrorCode::kDeviceFault).action, RecoveryAction::retry);
}

TEST(HandleErrorTest, DamagedCaptionFileShowsItsScreenAndEndsWithoutAWait) {
  RecoveryRig rig;
  rig.caption.path = "caps\\flag.txt";
  rig.console.print_line("the large flag's screen");
  rig.terminal.type("\r");

  const Outcome outcome = handle(rig, ErrorCode::kInputPastEndOfFile);

  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ(rig.terminal.chunks_left(), 1u) << "waited for a key";
  std::string expected(9, '\n');
  expected += std::string(9, ' ') + "Setup file caps\\flag.txt has been corrupted.\n";
  expected += "Delete file caps\\flag.txt and rerun SETUP.";
  expected += std::string(14, '\n');
  EXPECT_EQ(rig.screen().snapshot(), expected);
  EXPECT_EQ(rig.screen().cursor_row(), 12);
}

TEST(RunStepTest, RetryRunsTheStepAgainAndContinueSkipsIt) {
  RecoveryRig rig;
  rig.terminal.type("\r");
  rig.terminal.type("\x1b[D");
  rig.terminal.type("\r");

  // The step is told which run of it this is.
  std::vector<int> attempts;
  rig.recovery.run_step([&](int attempt) {
    attempts.push_back(attempt);
    if (attempts.size() <= 2) raise(ErrorCode::kOutOfPaper);
  });
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rig.rows(1, 3), (std::vector<std::string>{kMessageA, kMessageA, ""}));

  int open_attempts = 0;
  bool next_step_ran = false;
  rig.recovery.run_step([&] {
    ++open_attempts;
    raise(ErrorCode::kFileNotFound);
  });
  rig.recovery.run_step([&](int attempt) {
    next_step_ran = attempt == 1 && rig.caption.open_error_flag == OpenErrorFlag::kCannotOpen;
  });
  EXPECT_EQ(open_attempts, 1);
  EXPECT_TRUE(next_step_ran);
  EXPECT_FALSE(rig.recovery.handling());
}

TEST(RunStepTest, ProgramEndAndOtherExceptionsPassThroughTheStep) {
  RecoveryRig rig;
  EXPECT_THROW(rig.recovery.run_step([&] { rig.console.end_program(); }), ProgramEnd);
  EXPECT_THROW(rig.recovery.run_step([] { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(rig.screen().snapshot(), std::string(24, '\n'));
}

TEST(FatalReportTest, AFaultWhileHandlingEndsWithTheReport) {
  struct Case {
    const char* name;
    std::function<void(RecoveryRig&)> fault;  // raised as the message goes out
    const char* report;
  } const kCases[] = {
      {"a step failure", [](RecoveryRig&) { raise(ErrorCode::kDeviceIoError); },
       "Device I/O error in error trap"},
      {"a code without a name", [](RecoveryRig&) { raise(static_cast<ErrorCode>(200)); },
       "Unprintable error in error trap"},
      {"memory exhausted", [](RecoveryRig&) { throw std::bad_alloc(); },
       "Out of memory in error trap"},
      {"a library error", [](RecoveryRig&) { throw std::out_of_range("x"); },
       "Unprintable error in error trap"},
      // A step run while the handler works fails in turn: it is not handled again.
      {"a failing step inside the handler",
       [](RecoveryRig& rig) { rig.recovery.run_step([] { raise(ErrorCode::kDeviceFault); }); },
       "Device fault in error trap"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecoveryRig rig;
    rig.terminal.next_show_fault = [&] { c.fault(rig); };
    rig.terminal.type("\x1b");
    // The report empties the keyboard after a pause, then waits for one key.
    rig.terminal.type_after(milliseconds(10000), " ");

    const Outcome outcome = handle(rig, ErrorCode::kDeviceTimeout);

    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(rig.terminal.chunks_left(), 0u);
    // Message A on row 1; the report starts with a line end.
    EXPECT_EQ(rig.rows(1, 6),
              (std::vector<std::string>{kMessageA, "", c.report, "", kHitAnyKey, ""}));
    EXPECT_FALSE(rig.recovery.handling());
  }
}

TEST(FatalReportTest, MachineryFaultsOutsideTheTrapAreReportedWithTheirPlace) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* report;  // empty: the exception passes through
  } const kCases[] = {
      {"memory exhausted", [] { throw std::bad_alloc(); }, "Out of memory in main program"},
      {"a step failure", [] { raise(ErrorCode::kOverflow); }, "Overflow in main program"},
      {"a library error", [] { throw std::length_error("x"); },
       "Unprintable error in main program"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecoveryRig rig;
    rig.terminal.type_after(milliseconds(10000), "\r");
    EXPECT_THROW(run_with_fatal_report(rig.console, kInMainProgram, c.body), ProgramEnd);
    EXPECT_EQ(rig.row(2), c.report);
    EXPECT_EQ(rig.row(4), kHitAnyKey);
  }
  // A test terminal that runs out of script is not a fault of the program.
  RecoveryRig rig;
  EXPECT_THROW(run_with_fatal_report(rig.console, kInMainProgram, [&] { rig.console.wait_key(); }),
               FakeTerminal::OutOfInput);
  EXPECT_EQ(rig.screen().snapshot(), std::string(24, '\n'));
}

}  // namespace
}  // namespace kestravo
