// The small flag: the instructions screen, the offset entry, and seven
// graphics passes at the chosen offset.
#include <array>
#include <string_view>

#include "flags/job_steps.h"
#include "flags/jobs.h"
#include "flags/small_canton.h"

namespace kestravo {

namespace {

constexpr std::array<std::string_view, 6> kInstructions = {
    "The small flag may be printed anywhere across the width of an  8.5 inch",
    "sheet of paper. The normal location is the left hand side of the paper.",
    "The flag is moved to the  left in increments of  1/60  of an inch, i.e.",
    "to move  it one inch to the right enter  60  below.  After allowing for",
    "the width of the flag it can move a maximum of 6.5 in. or 390  60ths of",
    "an inch.",
};
constexpr std::string_view kPrompt = "Enter a number between 1 and 390 or ENTER to exit:";
constexpr int kMaxOffset = 390;

// Asks until the offset is 1 to 390; an empty entry or 0 ends the program.
std::int16_t read_offset(JobSteps& job) {
  for (;;) {
    job.clear_screen();
    for (std::string_view row : kInstructions) job.print_line(row);
    job.print_line();
    job.print_line();
    const std::int16_t offset = job.input_integer(kPrompt);
    if (offset == 0) job.end_program();
    // A negative offset has no flag to print: it is turned away like one
    // that is too large.
    if (offset > 0 && offset <= kMaxOffset) return offset;
    job.clear_screen();
    job.place_cursor(10, 26);
    job.print_line("NUMBER MUST BE LESS THAN 390");
    job.place_cursor(12, 27);
    job.print_line("Press any key to continue.");
    job.wait_any_key();
  }
}

}  // namespace

void run_small_flag_job(Console& console, JobFiles& files, RecoveryHandler& recovery) {
  JobSteps job(console, files, recovery);
  const int v = read_offset(job);
  job.print_integer_line(static_cast<std::int16_t>(v));

  // The canton piece at 120 dpi: 2v blank columns, then 72 canton columns;
  // a stripe-only piece at 60 dpi: v blank columns, then 90 flag columns.
  const auto canton_count = static_cast<std::uint16_t>(2 * v + kSmallCantonColumns);
  const auto stripe_count = static_cast<std::uint16_t>(v + 90);

  job.set_width(255);
  job.items({cmd_line_spacing(8)});
  for (int k = 1; k <= 4; ++k) {
    job.items({cmd_image_120(canton_count)});
    // The fourth string starts at column 2; column 1 is the flag's left edge.
    const std::string canton =
        k < 4 ? std::string(small_canton_pass(k)) : "\xff" + std::string(small_canton_pass(4));
    job.items({fill(2 * v, 0x00), canton});
    // Beside the canton: the red and white stripes, then the right edge.
    job.items({cmd_image_60(54)});
    job.line({fill(53, 0xF0) + "\xff"});
  }
  for (int pass = 5; pass <= 6; ++pass) {
    job.items({cmd_image_60(stripe_count)});
    job.line({fill(v, 0x00), "\xff", fill(88, 0xF0), "\xff"});
  }
  // The last pass: its white half is below the flag, so no edge columns,
  // and no line end, so the paper is not advanced.
  job.items({cmd_image_60(stripe_count)});
  job.items({fill(v, 0x00), fill(90, 0xF0)});
  job.items({cmd_reset()});
  job.finish_printing();
  job.end_program();
}

}  // namespace kestravo
