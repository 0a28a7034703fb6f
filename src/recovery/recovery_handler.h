// The program's one error trap. Every step of a job runs under it: a step
// that fails throws StepFailure, and the handler decides by the code alone to
// end the program (a damaged caption file, or ESC), to go on after the step
// (a caption file that cannot be found), or to show a message and retry the
// step on ENTER.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "console/console.h"
#include "recovery/error_code.h"

namespace kestravo {

enum class RecoveryAction { retry, continue_next };

class RecoveryHandler {
 public:
  // close_all_files closes the caption file and the printer device where
  // they are open; it sends nothing to the printer.
  RecoveryHandler(Console& console, std::function<void()> close_all_files);

  // Ends the program itself (code 62, or ESC while waiting), or returns what
  // the failed step's job does next.
  RecoveryAction handle_error(ErrorCode code);

  // Runs one step under the trap: again on retry, and not again on
  // continue_next. A fault raised while the handler itself runs ends the
  // program with the fatal report.
  void run_step(const std::function<void()>& step);

  void close_all_files();

  // Shared with the large flag job: set to 53 on codes 52, 53 and 64.
  std::int16_t open_error_flag = 0;
  // The path typed at the large flag job's prompt, named by the damaged-file screen.
  std::string caption_path;

 private:
  Console& console_;
  std::function<void()> close_all_files_;
  bool handling_ = false;
  std::string awaited_key_;
};

}  // namespace kestravo
