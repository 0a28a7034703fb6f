#include "app/program.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/command_line.h"
#include "app/printer_list.h"
#include "base/report_text.h"
#include "console/console.h"
#include "console/terminal.h"
#include "console/tty_terminal.h"
#include "flags/caption_file.h"
#include "flags/job_files.h"
#include "flags/jobs.h"
#include "printer/discovery/make_port.h"
#include "printer/discovery/printer_discovery.h"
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

enum class JobChosen { kNone, kSmallFlag, kLargeFlag };

// The program's screens and the menu. Every console call is one step under
// the recovery handler, so that a failing call is retried (or the program
// left) as the handler decides.
class Menu : private ConsoleSteps {
 public:
  Menu(Console& console, JobFiles& files, RecoveryHandler& recovery, JobChosen& job)
      : ConsoleSteps(console, recovery), files_(files), job_(job) {}

  [[noreturn]] void run() {
    show_title();
    wait_any_key();
    for (;;) {
      show_description();
      const std::string menu_answer = input_text(kMenuPrompt);
      const std::string menu_choice = upper_case(menu_answer);
      if (menu_choice == "S") {
        job_ = JobChosen::kSmallFlag;
        run_small_flag_job(console(), files_, recovery());
      }
      if (menu_choice.empty()) end_program();
      if (menu_choice == "L") {
        job_ = JobChosen::kLargeFlag;
        run_large_flag_job(console(), files_, recovery());
      }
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

  JobFiles& files_;
  JobChosen& job_;
};

std::string job_description(JobChosen job, int caption_count) {
  if (job == JobChosen::kSmallFlag) return "the small flag";
  if (caption_count == 0) return "the large flag";
  return "the large flag with " + std::to_string(caption_count) +
         (caption_count == 1 ? " caption line" : " caption lines");
}

// The lines for standard error once the screen is left, in the GNU form
// "kestravo: WHAT: WHY": the caption file that could not be opened, the
// printer's problem, a job left before its end, or the job done.
std::string final_lines(const std::string& printer_value, const Port& port,
                        const PrinterChannel::JobRecord& record, const CaptionFile& caption_file,
                        JobChosen job) {
  constexpr std::string_view kPrefix = "kestravo: ";
  std::string lines;
  if (!caption_file.final_problem().empty()) {
    lines.append(kPrefix).append(caption_file.final_problem()).append("\n");
  }
  const std::string printer = printable_for_report(printer_value);
  if (const std::string problem = port.final_problem(); !problem.empty()) {
    lines.append(kPrefix).append(problem);
    // A queue's name given without "cups:" is taken for a device path.
    if (printer_value.find_first_of("/:") == std::string::npos &&
        problem == printer + ": " + std::strerror(ENOENT) &&
        print_server_has_queue(printer_value)) {
      lines.append("; the print server has a queue ").append(printer).append(": use cups:");
      lines.append(printer);
    }
    lines.append("\n");
  } else if (record.finished) {
    lines.append(kPrefix).append(printer).append(": sent ");
    lines.append(job_description(job, caption_file.caption_count()));
    lines.append(" (").append(std::to_string(record.bytes)).append(" bytes)");
    if (const std::string more = port.final_success(); !more.empty()) {
      lines.append(", ").append(more);
    }
    lines.append("\n");
  } else if (record.began) {
    lines.append(kPrefix).append(printer).append(": the job was left before its end; the printer ");
    lines.append("took ").append(std::to_string(record.bytes)).append(" bytes\n");
  }
  return lines;
}

// Writes the text of --help, --version or --list-printers: 0, or 1 with the
// reason when standard output does not take it all.
int write_standard_output(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::perror("kestravo: write error");
    return 1;
  }
  return 0;
}

// The job's files, and the port under them, belong to the caller, who may ask
// them for their final problems once the program is over.
int run(Terminal& terminal, JobFiles& files, const std::function<void(Console&)>& set_up_console,
        JobChosen* chosen = nullptr) {
  JobChosen unused = JobChosen::kNone;
  JobChosen& job = chosen != nullptr ? *chosen : unused;
  Console console(terminal);
  // The recovery handler exists before the first output; nothing replaces it.
  RecoveryHandler recovery(console, files.caption_state());
  if (set_up_console) set_up_console(console);
  // A fault that the handler cannot take (memory exhausted, a fault outside
  // any step) ends the program with the fatal report, itself a ProgramEnd.
  return run_to_program_end(console, files, [&] { Menu(console, files, recovery, job).run(); });
}

}  // namespace

int run_program(Terminal& terminal, Port& printer_port) {
  JobFiles files(printer_port);
  return run(terminal, files, {});
}

int run_on_terminal(const Settings& settings) {
  std::string problem;
  std::unique_ptr<TtyTerminal> terminal = TtyTerminal::open(settings.term, &problem);
  if (!terminal) {
    std::cerr << problem << '\n';
    return 1;
  }
  const PrinterChoice choice = printer_choice(settings);
  PortSettings port_setup = port_settings(settings);
  port_setup.keys_fd = STDIN_FILENO;  // the terminal's input
  std::unique_ptr<Port> port = make_port(choice.value, port_setup);
  JobFiles files(*port, settings.caption_read_deadline);
  JobChosen job = JobChosen::kNone;
  const int status = run(
      *terminal, files,
      [&](Console& console) { terminal->add_key_sequences(console.key_decoder()); }, &job);
  // Restores the terminal, so that what follows goes below the program's rows.
  terminal.reset();
  const std::string lines =
      final_lines(choice.value, *port, files.printer().job_record(), files.caption_file(), job);
  if (!lines.empty()) std::cerr << lines << std::flush;
  return status;
}

int run_main(int argc, char* const argv[], const Settings& settings) {
  switch (parse_command_line(argc, argv, std::cerr)) {
    case CommandLineAction::kRun:
      return run_on_terminal(settings);
    case CommandLineAction::kHelp:
      return write_standard_output(help_text());
    case CommandLineAction::kVersion:
      return write_standard_output(version_text());
    case CommandLineAction::kListPrinters:
      return write_standard_output(printer_list_text(settings));
    case CommandLineAction::kUsageError:
      break;
  }
  return kUsageStatus;
}

}  // namespace kestravo
