// The two flag jobs. Neither returns: each ends the program with end_program
// after its flag has been printed, or earlier when the user declines.
#pragma once

namespace kestravo {

class Console;
class PrinterChannel;
class RecoveryHandler;
class CaptionFile;

[[noreturn]] void run_small_flag_job(Console& console, PrinterChannel& printer,
                                     RecoveryHandler& trap);
[[noreturn]] void run_large_flag_job(Console& console, PrinterChannel& printer,
                                     RecoveryHandler& trap, CaptionFile& caption_file);

}  // namespace kestravo
