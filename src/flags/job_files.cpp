#include "flags/job_files.h"

#include "console/console.h"

namespace kestravo {

JobFiles::JobFiles(Port& printer_port, std::chrono::milliseconds read_deadline)
    : caption_file_(read_deadline), printer_(printer_port) {}

void JobFiles::close() {
  caption_file_.close();
  printer_.close();
}

int run_to_program_end(Console& console, JobFiles& files, const std::function<void()>& body) {
  int status = 0;
  try {
    run_with_fatal_report(console, kInMainProgram, body);
  } catch (const ProgramEnd& end) {
    status = end.exit_status;
  }
  // body ends only by ending the program (ProgramEnd), which has shown the
  // last screen; the files are closed after it.
  files.close();
  return status;
}

}  // namespace kestravo
