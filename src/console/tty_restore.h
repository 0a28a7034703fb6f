// The terminal's way back, for every way out of the program: its saved modes
// and the bytes that undo the program's settings, prepared while the terminal
// is opened, and the signal handlers that use them. The restore routine is
// async-signal-safe and never blocks for long: its writes are non-blocking
// with a bounded wait, so that a terminal that stopped reading cannot keep a
// signal from ending the program.
//
// Signals: SIGWINCH and SIGCONT write a byte to the wake pipe (a repaint
// follows; SIGCONT sets raw mode again only when the program is in the
// terminal's foreground); SIGTSTP restores the terminal and stops; every signal that ends
// the process by the program's signal policy (base/signals.h) restores the
// terminal and then ends the process by that same signal.
#pragma once

#include <signal.h>
#include <termios.h>

#include <map>
#include <string>
#include <vector>

namespace kestravo::tty_restore {

// What a wake byte says.
inline constexpr char kWakeResize = 'W';
inline constexpr char kWakeResume = 'C';

// The longest the restore routine waits for a terminal that takes no output.
inline constexpr int kRestoreBudgetMs = 250;

// Records the modes, the restore bytes, the terminal's strings that put the
// cursor at column 1 of rows 1 to 25 (row_starts[row - 1]) and the wake
// pipe's write end. Restore bytes longer than the room prepared for them are
// cut at the room (they are the terminal's own strings, a few dozen bytes).
void prepare(const termios& saved, const termios& raw, const std::string& restore_bytes,
             const std::vector<std::string>& row_starts, int wake_write_fd);
// Installs the handlers; the dispositions they replace go into *previous.
void install(std::map<int, struct sigaction>* previous);
// Puts the dispositions back and stops the handlers from acting.
void uninstall(const std::map<int, struct sigaction>& previous);

// The terminal is in raw mode from now on (set again after a resume).
void set_raw_active();
const termios& raw_modes();
// How many times the program has been resumed (SIGCONT) so far.
int resume_count();
// Whether the program's process group is the terminal's foreground group (or
// the terminal cannot say). Async-signal-safe.
bool in_foreground();
// Whether a wake signal came since the last call (then its bytes wait in the
// wake pipe); a flag, so that asking costs no system call.
bool take_wake_flag();
// The lowest terminal row the program used (1 to bottom_row), and the
// terminal's last row that shows the program's screen (25, or 24 on a
// terminal of 24 rows), for where the cursor is left.
void set_last_used_row(int row, int bottom_row);

// The one restore routine: cursor to column 1 below the program's rows, the
// prepared restore bytes, the keys typed ahead discarded, the saved modes. Does nothing when the
// terminal is restored already. Async-signal-safe.
void restore_terminal();

// Restores the terminal and ends the process as the signal would
// (the end of the terminal's input ends it as a hangup does).
void end_by_signal(int sig);

}  // namespace kestravo::tty_restore
