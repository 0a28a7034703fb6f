// The recovery handler, the program's one error trap. Every step of a job
// runs under it: a step that fails throws StepFailure, and the handler decides by the code alone to
// end the program (a damaged caption file, or ESC), to go on after the step
// (a caption file that cannot be found), or to show a message and retry the
// step on ENTER.
//
// Errors: the handler raises nothing itself. It ends the program by throwing
// ProgramEnd (through Console::end_program or Console::fatal_report). A fault
// raised while it handles another one (a StepFailure, std::bad_alloc or a
// standard library error) is not handled again: it ends the program with the
// fatal report. Any other exception passes through untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error_code.h"
#include "console/console.h"

namespace kestravo {

// What the handler tells the failed step's job: run the step again, or go on
// after it. The third outcome, the end of the program, happens inside the
// handler. (Lower-case names, unlike the kName style of the other
// enumerations: they are the handler's words for its outcomes.)
enum class RecoveryAction { retry, continue_next };

// The caption file as the handler and the large flag job share it; the job's
// files hold it (flags/job_files.h). The path is the one typed at the large
// flag job's prompt, which the damaged-file screen names. The flag is raised
// by the handler when the file could not be opened (codes 52, 53 and 64), so
// that the job shows its own not-found screen; the job clears it. The raised
// value is 53, the code of a missing file.
enum class OpenErrorFlag : std::int16_t { kClear = 0, kCannotOpen = 53 };
struct CaptionFileState {
  std::string path;
  OpenErrorFlag open_error_flag = OpenErrorFlag::kClear;
};

class RecoveryHandler {
 public:
  // The handler closes nothing itself: whoever owns the job's files closes
  // them once, when the program ends (flags/job_files.h).
  RecoveryHandler(Console& console, CaptionFileState& caption_file);

  // Ends the program itself (code 62, or ESC while waiting), or returns what
  // the failed step's job does next.
  RecoveryAction handle_error(ErrorCode code);

  // Runs one step under the handler: again on retry, and not again on
  // continue_next. A fault raised while the handler itself runs ends the
  // program with the fatal report. The step is told which run of it this
  // is: 1 the first time, 2 at the first retry, and so on (a printer
  // statement run again goes on where the fault cut it off).
  void run_step(const std::function<void(int attempt)>& step);
  void run_step(const std::function<void()>& step);

  // True from the moment a fault reaches the handler until it retries,
  // continues or ends the program.
  bool handling() const { return handling_; }

 private:
  RecoveryAction react(ErrorCode code);
  void show_damaged_file_screen();
  RecoveryAction await_enter_or_esc();

  Console& console_;
  CaptionFileState& caption_file_;
  bool handling_ = false;
  std::string awaited_key_;
};

// Where the fatal report says a fault arose.
inline constexpr std::string_view kInErrorTrap = " in error trap";
inline constexpr std::string_view kInMainProgram = " in main program";

// Runs body. A fault of the program's machinery that escapes it (StepFailure,
// std::bad_alloc, a standard library error) ends the program with the fatal
// report: the fault's name ("Out of memory" for std::bad_alloc, "Unprintable
// error" for a code without a name or a library error) followed by `where`.
// ProgramEnd and every other exception pass through.
void run_with_fatal_report(Console& console, std::string_view where,
                           const std::function<void()>& body);

}  // namespace kestravo
