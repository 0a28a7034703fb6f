// The benchmark's figures and what they share: a row of the table, the notes
// printed under it, the number formats, and the figures themselves, one file
// each (idle_cpu_share.cpp, printer_write_calls.cpp, ...). bench_main.cpp
// runs them in order and prints the table.
//
// A figure asserts nothing: a goal that is missed shows "no" in its row. A
// figure that cannot be measured at all says why in its row and marks the
// run failed, which makes the exit status 1.
#pragma once

#include <string>
#include <vector>

#include "processes.h"

namespace kestravo::bench {

struct Row {
  std::string figure;
  std::string measured;
  std::string anchor;
  std::string ratio = "-";
  std::string goal;
  std::string met = "no";
};

// The notes under the table, in the order they were added.
void add_note(std::string note);
const std::vector<std::string>& notes();
// A figure could not be measured: the run's exit status becomes 1.
void mark_failed();
bool any_failed();

std::string fixed(double value, int decimals);
std::string ratio_text(double measured, double anchor);
std::string with_commas(long long n);
std::string yes_no(bool met);
// The row with its measurement replaced by why it failed; marks the run failed.
Row failed(Row row, const std::string& why);
// A line on standard error saying what is being measured.
void progress(const std::string& what);

std::string preview_binary();
// Starts the program in the session and waits for the menu prompt.
bool start_at_menu(Session& session, std::string* why);
// From the title of a started program to the large flag's caption file prompt.
bool reach_large_flag_prompt(e2e::PtyDriver& d, std::string* why);

// The figures, in the table's order. `workspace` is a folder for the anchors'
// files, `gs` Ghostscript's path or "" when it is not installed.
Row idle_cpu_share();
Row printer_write_calls();
// Also gives the printout of the large flag with the example captions.
Row enter_to_last_byte(const std::string& workspace, const std::string& gs, std::string* printout);
// Peak memory with a 100 MB caption line: to a file: and to a socket:// printer.
std::vector<Row> long_caption_line_memory();
Row start_to_title();
Row keystroke_echo();
std::vector<Row> terminal_rows(const std::string& workspace);
std::vector<Row> preview_page(const std::string& workspace, const std::string& gs,
                              const std::string& printout);
std::vector<Row> preview_against_ghostscript(const std::string& workspace, const std::string& gs);
// Each further page of 1-, 10- and 30-page documents against gs pnggray,
// pngmono and png16m; the raster touch and the file sizes.
std::vector<Row> preview_pages(const std::string& workspace, const std::string& gs);

}  // namespace kestravo::bench
