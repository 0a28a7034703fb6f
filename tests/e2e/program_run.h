// One run of the built program in the pseudo-terminal driver, with a private
// temporary folder for its printer file and any input files. The program is
// started in that folder with KESTRAVO_PRINTER=file:<folder>/out.prn, so a
// test can tell whether the printer was opened at all and read what it got.
//
// Errors: start() returns false with a message; the file helpers return
// nullopt / false. Nothing throws.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pty_driver.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

namespace kestravo::e2e {

class ProgramRun {
 public:
  // binary: the program to run (the tests pass the build's KESTRAVO_BINARY).
  explicit ProgramRun(std::string binary);
  // Kills the program if it still runs, then removes the folder.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  struct Start {
    int rows = default_rows();
    int cols = 80;
    // The program's standard error on a pipe of its own (stderr_text()):
    // the line it leaves after the screen then does not land on the
    // terminal, whose screen the tests compare as the program left it.
    bool capture_stderr = true;
    // Set on top of (or replacing) KESTRAVO_PRINTER and the test's environment.
    std::vector<std::pair<std::string, std::string>> env;
    // A command that runs the program: the program's path is its last
    // argument (unshare and a shell that set up a mount namespace, say).
    std::vector<std::string> wrapper = {};
    // A command run instead of the program altogether when not empty (the
    // benchmark's anchors); it is started the same way, in the same folder.
    std::vector<std::string> argv = {};
    std::string term = "xterm-256color";  // TERM for the program
  };
  bool start(std::string* error) { return start(Start{}, error); }
  bool start(const Start& how, std::string* error);

  PtyDriver& driver() { return driver_; }
  const std::string& folder() const { return folder_.path(); }
  std::string printer_path() const { return folder() + "/out.prn"; }
  // The bytes the printer received; nullopt when the printer file was never
  // created (the printer was never opened).
  std::optional<std::string> printer_bytes() const;
  // Writes a file into the folder; returns its full path, or "" on failure.
  std::string write_file(const std::string& name, const std::string& content) const;

 private:
  std::string binary_;
  test_support::TempFolder folder_{"kestravo-e2e"};
  PtyDriver driver_;
};

// The program started without a terminal (standard input /dev/null), with
// arguments and variables set on top of the test's environment: its exit
// status (-1 when it did not exit) and what it wrote on standard output and
// standard error. For the command line's answers (--help, --list-printers).
using test_support::CommandResult;
CommandResult run_without_terminal(
    const std::string& binary, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace kestravo::e2e
