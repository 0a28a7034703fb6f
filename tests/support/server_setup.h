// What the tests' own servers and printers (the private CUPS server, the IPP
// Everywhere printer) share in their set-up: the reason a start failed, the
// files they are configured with and talk through, and the end of their
// processes.
//
// Errors: read_text gives "" for a file it cannot read; write_text leaves no
// file (or a short one) when it cannot write. Nothing throws.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestravo::test_support {

// Sets *why to `text` and returns false: for `return fail(why, "...")`.
bool fail(std::string* why, std::string text);
void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);
// Ends the process (SIGTERM) and reaps it; *pid becomes -1. Nothing when
// *pid is not a process.
void end_process(pid_t* pid);

}  // namespace kestravo::test_support
