/*
 * Runs a program in a pseudo-terminal inside its own temporary folder, and runs commands without a
 * terminal. start() turns a Start into SpawnOptions for the driver, which then holds the process;
 * printer_bytes() reads the folder's printer file afterwards. The driver takes one program, so
 * each object serves one successful start().
 */
#include "program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "support/child_process.h"

namespace kestravo::e2e {

ProgramRun::ProgramRun(std::string binary) : binary_(std::move(binary)) {}

ProgramRun::~ProgramRun() {
  // The driver's destructor would kill the program too, but only after the
  // folder is gone; end it first so that it is not writing into the folder.
  if (driver_.running()) {
    driver_.kill(SIGKILL);
    // Reaping records the status, so running() turns false and the driver's destructor has nothing
    // left to kill.
    driver_.wait_exit();
  }
  // The folder goes with folder_, after this.
}

bool ProgramRun::start(const Start& how, std::string* error) {
  if (!folder_.ok()) {
    if (error) *error = "no temporary folder";
    return false;
  }
  SpawnOptions options;
  if (how.argv.empty()) {
    options.argv = how.wrapper;
    options.argv.push_back(binary_);
  } else {
    // The wrapper is ignored here. The driver enters the folder before execve, so a relative
    // argv[0] resolves there, without a PATH search.
    options.argv = how.argv;
  }
  options.rows = how.rows;
  options.cols = how.cols;
  options.capture_stderr = how.capture_stderr;
  options.term = how.term;
  options.working_dir = folder();
  options.env.emplace_back("KESTRAVO_PRINTER", "file:" + printer_path());
  for (const auto& [key, value] : how.env) {
    if (key == "KESTRAVO_PRINTER") {
      // front() is the entry added above; replacing it keeps the key from appearing twice in the
      // program's environment.
      options.env.front().second = value;
    } else {
      options.env.emplace_back(key, value);
    }
  }
  return driver_.spawn(options, error);
}

std::optional<std::string> ProgramRun::printer_bytes() const {
  std::ifstream in(printer_path(), std::ios::binary);
  // A file that was created but left empty gives "", not nullopt.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ProgramRun::write_file(const std::string& name, const std::string& content) const {
  return folder_.write_file(name, content);
}

CommandResult run_without_terminal(const std::string& binary,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return test_support::run_command(argv, env);
}

}  // namespace kestravo::e2e
