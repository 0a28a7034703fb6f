#include "app/program.h"

#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "console/console.h"
#include "console/terminal.h"
#include "console/tty_terminal.h"
#include "flags/caption_file.h"
#include "flags/jobs.h"
#include "printer/port.h"
#include "printer/printer_channel.h"
#include "recovery/console_steps.h"
#include "recovery/recovery_handler.h"

namespace kestravo {
namespace {

constexpr std::string_view kTitle = "KESTRAVO.EXE  REV 1.0";
constexpr int kTitleIndent = 28;

// The notice lines of the title screen, in three blocks. Each block has its
// own indent, and each line must fit on its row behind that indent.
constexpr int kAboutIndent = 24;
constexpr std::array<std::string_view, 4> kAbout = {
    "Prints a replica of the American flag on a 9-pin",
    "dot-matrix printer with ESC/P bit-image graphics.",
    "Version 1.0",
    "Free software under the MIT License.",
};
constexpr int kLicenceIndent = 7;
constexpr std::array<std::string_view, 4> kLicence = {
    "Permission is granted, free of charge, to use, copy, modify, merge,",
    "publish, distribute, sublicense and sell copies of this program,",
    "provided that this notice of copyright and permission is included",
    "in all copies or substantial portions of it.",
};
constexpr std::array<std::string_view, 3> kWarranty = {
    "THE PROGRAM IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS",
    "OR IMPLIED. ITS AUTHORS ARE NOT LIABLE FOR ANY CLAIM, DAMAGES OR OTHER",
    "LIABILITY ARISING FROM ITS USE.",
};

template <std::size_t N>
constexpr bool fits_behind(int indent, const std::array<std::string_view, N>& lines) {
  for (std::string_view line : lines) {
    if (static_cast<int>(line.size()) > 80 - indent) return false;
  }
  return true;
}
static_assert(fits_behind(kAboutIndent, kAbout));
static_assert(fits_behind(kLicenceIndent, kLicence));
static_assert(fits_behind(kLicenceIndent, kWarranty));

constexpr std::string_view kAnyKey = "Any key to continue...";

constexpr std::string_view kQuote = "\"";

constexpr std::string_view kMenuPrompt =
    "Press L for the Large flag, S for the Small flag or ENTER to exit.";

// The program's screens and the menu. Every console call is one step under
// the error trap, so that a failing call is retried (or the program left) as
// the trap decides.
class Menu : private ConsoleSteps {
 public:
  Menu(Console& console, PrinterChannel& printer, CaptionFile& caption_file, RecoveryHandler& trap)
      : ConsoleSteps(console, trap), printer_(printer), caption_file_(caption_file) {}

  [[noreturn]] void run() {
    show_title();
    wait_any_key();
    for (;;) {
      show_description();
      const std::string menu_answer = input_text(kMenuPrompt);
      const std::string menu_choice = upper_case(menu_answer);
      if (menu_choice == "S") run_small_flag_job(console(), printer_, trap());
      if (menu_choice.empty()) end_program();
      if (menu_choice == "L") run_large_flag_job(console(), printer_, trap(), caption_file_);
      show_retry();
      wait_any_key();
    }
  }

 private:
  void show_title() {
    clear_screen();
    print_indented(kTitleIndent, kTitle);
    print_line();
    for (std::string_view line : kAbout) print_indented(kAboutIndent, line);
    print_line();
    for (std::string_view line : kLicence) print_indented(kLicenceIndent, line);
    print_line();
    for (std::string_view line : kWarranty) print_indented(kLicenceIndent, line);
    for (int row = 16; row <= 18; ++row) print_line();
    print_line(kAnyKey);
  }

  void show_description() {
    clear_screen();
    print_line("This program is designed to print a replica of the");
    print_line("American Flag in one of two ways:");
    print_line();
    // 1.  A large 7" by 3"  version which  in conjunction  with the ZUMO
    print_text("1.  A large 7");
    print_text(kQuote);
    print_text(" by");
    print_text(" 3");
    print_text(kQuote);
    print_line("  version which  in conjunction  with the ZUMO");
    print_line("program may have your message printed under it.");
    // 2.  A small 1.5" by .75" version suitable for use on a letterhead.
    print_text("2.  A small 1.5");
    print_text(kQuote);
    print_text(" by");
    print_text(" .75");
    print_text(kQuote);
    print_line(" version suitable for use on a letterhead.");
    print_line();
    print_line("The program was written and tested using the  graphics commands for the");
    print_line("EPSON LX-800 printer and should work with any printer   emulating those");
    print_line("graphics commands.");
    print_line();
    print_line("Additional instructions are provided at the opening screen for each flag.");
    for (int row = 13; row <= 16; ++row) print_line();
  }

  void show_retry() {
    clear_screen();
    place_cursor(10, 27);
    print_line("ENTER 'L', 'S', OR 'ENTER'");
    place_cursor(12, 26);
    print_line("Press any key to continue...");
  }

  // The row's indent, made with spaces and printed ahead of its text.
  void print_indented(int indent, std::string_view text) {
    print_text(spaces(indent));
    print_line(text);
  }

  PrinterChannel& printer_;
  CaptionFile& caption_file_;
};

// The port belongs to the caller, who may ask it for its final problem once
// the program is over; the printer channel only uses it.
int run(Terminal& terminal, Port& printer_port,
        const std::function<void(Console&)>& set_up_console) {
  Console console(terminal);
  PrinterChannel printer(printer_port);
  CaptionFile caption_file;
  // The error trap exists before the first output; nothing replaces it.
  RecoveryHandler trap(console, [&] { close_all_files(caption_file, printer); });
  if (set_up_console) set_up_console(console);

  try {
    // A fault that the trap cannot take (memory exhausted, a fault outside
    // any step) ends the program with the fatal report, itself a ProgramEnd.
    run_with_fatal_report(console, kInMainProgram,
                          [&] { Menu(console, printer, caption_file, trap).run(); });
  } catch (const ProgramEnd& end) {
    trap.close_all_files();
    return end.exit_status;
  }
  // Not reached: the menu ends only by ending the program.
  trap.close_all_files();
  return 0;
}

}  // namespace

int run_program(Terminal& terminal, Port& printer_port) {
  return run(terminal, printer_port, {});
}

int run_on_terminal() {
  std::string problem;
  std::unique_ptr<TtyTerminal> terminal = TtyTerminal::open(&problem);
  if (!terminal) {
    std::cerr << problem << '\n';
    return 1;
  }
  std::unique_ptr<Port> port = make_port_from_environment();
  const int status = run(*terminal, *port, [&](Console& console) {
    terminal->add_key_sequences(console.key_decoder());
  });
  // Restores the terminal, so that what follows goes below the program's rows.
  terminal.reset();
  if (const std::string final_problem = port->final_problem(); !final_problem.empty()) {
    std::cerr << final_problem << '\n';
  } else if (const std::string final_success = port->final_success(); !final_success.empty()) {
    std::cerr << final_success + '\n';  // one write
  }
  return status;
}

}  // namespace kestravo
