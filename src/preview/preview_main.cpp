// kestravo-preview PRINTOUT [OUT.png]: see preview_tool.h and --help.
#include <iostream>
#include <string>
#include <vector>

#include "preview/preview_tool.h"

int main(int argc, char** argv) {
  return kestravo::preview::run_preview_tool(std::vector<std::string>(argv + 1, argv + argc),
                                             std::cout, std::cerr);
}
