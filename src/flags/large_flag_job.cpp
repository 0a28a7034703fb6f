// The large flag: the instructions screen, the caption file prompt, the
// optional caption file, then 26 graphics passes and the caption lines.
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "flags/caption_file.h"
#include "flags/caption_text.h"
#include "flags/job_files.h"
#include "flags/job_steps.h"
#include "flags/jobs.h"
#include "flags/large_canton.h"

namespace kestravo {

namespace {

constexpr std::string_view kPrompt = "Enter Path and Filename or Enter for Flag only.";

void show_instructions(JobSteps& job) {
  job.clear_screen();
  job.print_line("This program will print a large 7 x 3 inch flag.  It is also possible");
  job.print_line("to print the text saved in the companion ZUMO program below the flag.");
  job.print_line();
  job.print_line();
  job.print_line(" If you wish to print the text from  a file created with the  ZUMO");
  job.print_line(" program  then enter the file path and name here.  Press ENTER for");
  job.print_line(" no text. You can create your own file to be read by using EXACTLY");
  job.print_line(" the following format:");
  job.print_line();
  // The example line: a caption file in its canonical form.
  for (std::string_view piece : {"    ,", "\"", "This is line one", "\"", ",", "\"",
                                 "This is line two", "\"", ",,,,,", "\"", "This is line 7", "\""}) {
    job.print_text(piece);
  }
  job.print_line("");
  job.print_line();
  job.print_line("There can be a total of 7 lines of text THERE MUST BE A COMMA FOR");
  job.print_line("EACH LINE EVEN IF THERE IS NOTHING IN IT AND  THE TEXT MUST BE IN");
  job.print_line("QUOTES.");
  job.print_line("Each line should be no more than 80 characters and don't forget to");
  job.print_line("add spaces to center the text if desired.");
  job.print_line();
  job.print_line();
  job.print_line();
}

[[noreturn]] void show_not_found(JobSteps& job, const std::string& path) {
  job.files().caption_state().open_error_flag = OpenErrorFlag::kClear;
  job.clear_screen();
  const int n = Console::text_length(path);
  const int column = 40 - (n + 18) / 2;
  if (column >= 1) {
    // Fits on row 10, centred to within one column.
    job.place_cursor(10, column);
    job.print_text("CANNOT FIND FILE ");
    job.print_text("\"");
    job.print_text(path);
    job.print_line("\"");
  } else {
    // Longer than the row: from column 1 as one text, so that it wraps from
    // row to row instead of the path being pushed to a row of its own.
    job.place_cursor(10, 1);
    job.print_line("CANNOT FIND FILE \"" + path + "\"");
  }
  // Row 12 unless the message has reached it; then the row after the message.
  const int row = std::max(12, job.console().screen().cursor_row());
  job.place_cursor(row, 20);
  job.print_line("PLEASE CHECK THE FILENAME AND TRY AGAIN.");
  // The files are closed as the program ends.
  job.end_program();
}

// Beside the canton: a red stripe piece prints all its columns, a white one
// only its last (the flag's right edge).
bool red_beside_canton(int pass) {
  return pass % 4 == 0 || pass % 4 == 1;
}

}  // namespace

void run_large_flag_job(Console& console, JobFiles& files, RecoveryHandler& recovery) {
  JobSteps job(console, files, recovery);
  CaptionFile& caption_file = files.caption_file();
  CaptionFileState& caption = files.caption_state();
  show_instructions(job);
  caption.path = job.input_text(kPrompt);

  int caption_count = 0;
  if (!caption.path.empty()) {
    job.open_caption_file(caption.path);
    if (caption.open_error_flag == OpenErrorFlag::kCannotOpen) show_not_found(job, caption.path);
    job.read_caption_file();
    job.close_all_files();
    caption_count = caption_file.caption_count();
  }

  job.set_width(255);
  job.items({cmd_line_spacing(8)});
  // The 14 canton passes: a 120 dpi canton piece of 50 margin columns and
  // 270 canton columns, then a 60 dpi stripe piece of 288 columns.
  for (int pass = 0; pass < kLargeCantonPasses; ++pass) {
    job.items({cmd_image_120(320)});
    job.items({fill(50, 0x00),
               pass == 0 ? fill(kLargeCantonColumns, 0xFF) : std::string(large_canton_pass(pass))});
    job.items({cmd_image_60(288)});
    if (red_beside_canton(pass)) {
      job.line({fill(288, 0xFF)});
    } else {
      job.line({fill(287, 0x00), fill(1, 0xFF)});
    }
  }
  // The 12 stripe-only passes, 448 columns at 60 dpi: the 25-column margin,
  // then a white stripe with its two edge columns or a solid red one.
  const Items white = {fill(25, 0x00), fill(1, 0xFF), fill(421, 0x00), fill(1, 0xFF)};
  const Items red = {fill(25, 0x00), fill(423, 0xFF)};
  for (int group = 1; group <= 3; ++group) {
    for (const Items* stripe : {&white, &white, &red, &red}) {
      job.items({cmd_image_60(448)});
      job.line(*stripe);
    }
  }
  job.items({cmd_reset()});
  // The captions, in the printer's power-on text settings.
  job.line({});
  job.line({});
  // Each line goes into its statement without a copy of its own: a line may
  // be as long as the file. The file's lines go as they stand, each moved
  // there, or, written in UTF-8, each is converted and the UTF-8 let go of at
  // once (caption_text.h).
  CaptionLines lines = caption_file.take_lines();
  const bool convert = captions_are_utf8(
      std::span<const std::string>(lines.data(), static_cast<std::size_t>(caption_count)));
  for (int i = 1; i <= caption_count; ++i) {
    Items line;
    std::string& text = lines[i - 1];
    if (!convert) {
      line.push_back(std::move(text));
    } else {
      line.push_back(caption_for_printer(text));
      text = std::string();
    }
    job.line(line);
  }
  job.finish_printing();
  job.end_program();
}

}  // namespace kestravo
