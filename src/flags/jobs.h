// The two flag jobs. Neither returns: each ends the program with end_program
// after its flag has been printed, or earlier when the user declines.
#pragma once

namespace kestravo {

class Console;
class JobFiles;
class RecoveryHandler;

// The recovery handler is the one made over files.caption_state().
[[noreturn]] void run_small_flag_job(Console& console, JobFiles& files, RecoveryHandler& recovery);
[[noreturn]] void run_large_flag_job(Console& console, JobFiles& files, RecoveryHandler& recovery);

}  // namespace kestravo
