// The steps of a flag job: each call into the Console, the PrinterChannel or
// the caption file runs as one step under the recovery handler, so that a fault
// retries (or skips) exactly that call. Only the flag jobs use this. A printer
// statement or a caption file call may wait: the terminal is brought up to
// date before each (waiting_step).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "flags/caption_file.h"
#include "flags/job_files.h"
#include "printer/printer_channel.h"
#include "recovery/console_steps.h"

namespace kestravo {

class JobSteps : public ConsoleSteps {
 public:
  JobSteps(Console& console, JobFiles& files, RecoveryHandler& recovery)
      : ConsoleSteps(console, recovery), files_(files), printer_(files.printer()) {}

  // Printer statements.
  void set_width(int width) {
    waiting_step([&] { printer_.set_width(width); });
  }
  // The trap's retry tells the channel that the statement runs again.
  void items(const Items& items) {
    waiting_step([&](int attempt) { printer_.print_items(items, attempt); });
  }
  void line(const Items& items) {
    waiting_step([&](int attempt) { printer_.print_line(items, attempt); });
  }
  // The last step of a printed job: the printer has taken every byte (the
  // wait until the printer's deadline).
  void finish_printing() {
    waiting_step([&] { printer_.finish(); });
  }

  // The caption file.
  void open_caption_file(const std::string& path) {
    waiting_step([&] { files_.caption_file().open_caption_file(path); });
  }
  void read_caption_file() {
    waiting_step([&] { files_.caption_file().read_caption_file(); });
  }
  // "Close all files" (job_files.h): closing the printer may wait for it.
  void close_all_files() {
    waiting_step([&] { files_.close(); });
  }

  JobFiles& files() { return files_; }

 private:
  JobFiles& files_;
  PrinterChannel& printer_;
};

// n bytes of one value: the fills of the bit-image pieces.
inline std::string fill(int n, unsigned char value) {
  return std::string(static_cast<std::size_t>(n), static_cast<char>(value));
}

}  // namespace kestravo
