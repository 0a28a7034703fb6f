// kestravo-preview PRINTOUT [OUT.png | OUT.pdf]: see preview_tool.h and --help.
#include <iostream>
#include <string>
#include <vector>

#include "preview/output/atomic_file.h"
#include "preview/preview_tool.h"

// Calls the signal set-up before any output can be opened, then hands run_preview_tool the
// arguments after the program name and returns its status.
int main(int argc, char** argv) {
  kestravo::preview::remove_unfinished_files_on_signals();
  return kestravo::preview::run_preview_tool(std::vector<std::string>(argv + 1, argv + argc),
                                             std::cout, std::cerr);
}
