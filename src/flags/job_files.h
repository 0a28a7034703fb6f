// The job's files: the caption file and the printer channel, owned together
// and closed together, and what the large flag job and the recovery handler
// share of the caption file (its path and open-error flag).
//
// Closing is "close all files": the caption file and the printer device,
// each where it is open; nothing is sent to the printer. The large flag job
// closes them once it has read its caption file; whoever runs the program
// closes them once more, when it ends (run_to_program_end), however it ends.
//
// Errors: closing never fails.
#pragma once

#include <chrono>
#include <functional>

#include "base/settings.h"
#include "flags/caption_file.h"
#include "printer/port.h"
#include "printer/printer_channel.h"
#include "recovery/recovery_handler.h"

namespace kestravo {

class Console;

class JobFiles {
 public:
  // The port stays the caller's, for as long as the job's files live; the
  // caption file waits for each read until read_deadline.
  explicit JobFiles(Port& printer_port,
                    std::chrono::milliseconds read_deadline = kDefaultCaptionReadDeadline);

  CaptionFile& caption_file() { return caption_file_; }
  const CaptionFile& caption_file() const { return caption_file_; }
  PrinterChannel& printer() { return printer_; }
  const PrinterChannel& printer() const { return printer_; }
  // Handed to the recovery handler, which names the path and raises the flag.
  CaptionFileState& caption_state() { return caption_state_; }

  void close();

 private:
  CaptionFile caption_file_;
  PrinterChannel printer_;
  CaptionFileState caption_state_;
};

// Runs body (the menu, or a flag job) until the program ends: a fault that
// escapes every step ends it with the fatal report ("... in main program").
// Then the job's files are closed, the one close at the program's end, after
// the last screen has gone out. Returns the exit status. Exceptions other
// than the program's own faults (run_with_fatal_report) pass through, with
// the files left as they are.
int run_to_program_end(Console& console, JobFiles& files, const std::function<void()>& body);

}  // namespace kestravo
