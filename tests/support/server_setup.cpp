/*
 * Set-up helpers that report through return values: ending a process signals it, then waits for it
 * before forgetting its pid.
 */
#include "support/server_setup.h"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <utility>

#include "support/child_process.h"

namespace kestravo::test_support {

bool fail(std::string* why, std::string text) {
  *why = std::move(text);
  return false;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void end_process(pid_t* pid) {
  // kill takes 0 or a negative pid as a process group, and -1 as every process it may signal.
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  wait_for_exit(*pid);
  *pid = -1;
}

}  // namespace kestravo::test_support
