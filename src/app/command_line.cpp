#include "app/command_line.h"

#include <getopt.h>

#include <string>
#include <vector>

namespace kestravo {

namespace {

constexpr const char* kProgramName = "kestravo";

enum OptionValue { kHelpOption = 1, kVersionOption, kListPrintersOption };

}  // namespace

CommandLineAction parse_command_line(int argc, char* const argv[], std::ostream& err) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersionOption},
      {"list-printers", no_argument, nullptr, kListPrintersOption},
      {nullptr, 0, nullptr, 0},
  };
  // getopt names the program by argv[0] in its messages; the program's own
  // name is shown whatever path started it. The copy is getopt's to permute.
  std::string name = kProgramName;
  std::vector<char*> args(argv, argv + argc);
  if (args.empty()) args.push_back(nullptr);
  args[0] = name.data();
  args.push_back(nullptr);
  const int count = static_cast<int>(args.size()) - 1;

  optind = 0;  // GNU getopt: start afresh (the parse may run more than once)
  opterr = 1;
  CommandLineAction action = CommandLineAction::kRun;
  for (;;) {
    // "+": stop at the first operand instead of moving operands to the end.
    const int c = getopt_long(count, args.data(), "+", kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case kHelpOption:
        action = CommandLineAction::kHelp;
        break;
      case kVersionOption:
        action = CommandLineAction::kVersion;
        break;
      case kListPrintersOption:
        action = CommandLineAction::kListPrinters;
        break;
      default:
        // getopt has said what was wrong on standard error.
        err << "Try '" << kProgramName << " --help' for more information.\n";
        return CommandLineAction::kUsageError;
    }
    // --help and --version win over anything after them, as in GNU tools.
    if (action == CommandLineAction::kHelp || action == CommandLineAction::kVersion) return action;
  }
  if (optind < count) {
    err << kProgramName << ": extra operand '" << args[optind] << "'\n"
        << "Try '" << kProgramName << " --help' for more information.\n";
    return CommandLineAction::kUsageError;
  }
  return action;
}

const char* help_text() {
  return "Usage: kestravo [OPTION]\n"
         "Print the American flag on a 9-pin ESC/P dot-matrix printer: a large flag\n"
         "with caption lines from a caption file, or a small letterhead flag.\n"
         "Without an option the program starts in the terminal.\n"
         "\n"
         "      --list-printers  list the printers found, each with the KESTRAVO_PRINTER\n"
         "                       value that names it, and the one the program would use\n"
         "      --help           display this help and exit\n"
         "      --version        output version information and exit\n"
         "\n"
         "The printer is named by KESTRAVO_PRINTER: a device path (/dev/usb/lp0,\n"
         "/dev/lp0), file:PATH, socket://HOST[:PORT], cups:QUEUE or\n"
         "ipp://HOST[:PORT]/PATH. A queue with a driver and an IPP printer get the\n"
         "flag as a page.\n"
         "\n"
         "Exit status: 0 when the program ends from its screens, 1 when the terminal\n"
         "cannot be used or this text cannot be written, 2 for a wrong option.\n"
         "\n"
         "Full documentation: man kestravo\n";
}

const char* version_text() {
  return "kestravo " KESTRAVO_VERSION
         "\n"
         "Free software under the MIT License.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

}  // namespace kestravo
