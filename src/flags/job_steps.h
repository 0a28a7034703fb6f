// The steps of a flag job: each call into the Console, the PrinterChannel or
// the caption file runs as one step under the error trap, so that a fault
// retries (or skips) exactly that call. Only the flag jobs use this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "printer/printer_channel.h"
#include "recovery/console_steps.h"

namespace kestravo {

class JobSteps : public ConsoleSteps {
 public:
  JobSteps(Console& console, PrinterChannel& printer, RecoveryHandler& trap)
      : ConsoleSteps(console, trap), printer_(printer) {}

  // Printer statements.
  void set_width(int width) {
    step([&] { printer_.set_width(width); });
  }
  void items(const Items& items) {
    step([&] { printer_.print_items(items); });
  }
  void line(const Items& items) {
    step([&] { printer_.print_line(items); });
  }
  // The last step of a printed job: the printer has taken every byte.
  void finish_printing() {
    step([&] { printer_.finish(); });
  }

 private:
  PrinterChannel& printer_;
};

// n bytes of one value: the fills of the bit-image pieces.
inline std::string fill(int n, unsigned char value) {
  return std::string(static_cast<std::size_t>(n), static_cast<char>(value));
}

}  // namespace kestravo
