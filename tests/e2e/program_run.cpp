/*
 * Starts the program under test in two ways. ProgramRun hands the driver a command, a terminal
 * size and an environment, with a private folder as working directory; the caller then works
 * through the driver and reads the printer file from that folder. The destructor ends the program
 * while the folder still exists. run_without_terminal needs no driver: it spawns the program with
 * its output sent to two files, waits for the exit and reads them back.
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
  // A non-empty argv replaces the whole command, so binary_ and wrapper are then ignored.
  // Otherwise the path goes last: a wrapper of {"unshare", "-m"} gives {"unshare", "-m", binary_}.
  if (how.argv.empty()) {
    options.argv = how.wrapper;
    options.argv.push_back(binary_);
  } else {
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
      // The printer entry was added first, so front() is that entry; overwriting it keeps the
      // variable from appearing twice.
      options.env.front().second = value;
    } else {
      options.env.emplace_back(key, value);
    }
  }
  return driver_.spawn(options, error);
}

std::optional<std::string> ProgramRun::printer_bytes() const {
  std::ifstream in(printer_path(), std::ios::binary);
  // A file that was created but got no bytes gives an empty string, not nullopt.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ProgramRun::write_file(const std::string& name, const std::string& content) const {
  return folder_.write_file(name, content);
}

CommandResult run_without_terminal(const std::string& binary,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  CommandResult result;
  test_support::TempFolder folder("kestravo-cli");
  if (!folder.ok()) return result;
  const std::string out_path = folder.path() + "/out";
  const std::string err_path = folder.path() + "/err";
  std::vector<std::string> args = {binary};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The test's environment with `env` set on top.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& set) {
      // The "=" is part of the match, so setting TERM drops TERM=xterm but keeps TERMINFO=/x.
      return variable.starts_with(set.first + "=");
    });
    if (!replaced) variables.push_back(variable);
  }
  for (const auto& [key, value] : env) variables.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes take the output, so the program cannot block on a full pipe while the
  // test only waits for its exit.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    const auto status = test_support::wait_for_exit(pid);
    // A program ended by a signal leaves status at -1.
    if (status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
  }
  posix_spawn_file_actions_destroy(&actions);
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  result.out = read(out_path);
  result.err = read(err_path);
  return result;
}

}  // namespace kestravo::e2e
