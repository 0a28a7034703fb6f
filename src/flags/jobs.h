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

// "Close all files": the caption file and the printer device, each where it
// is open; nothing is sent to the printer. The program hands it to its error
// trap, which hands it to the console.
void close_all_files(CaptionFile& caption_file, PrinterChannel& printer);

}  // namespace kestravo
