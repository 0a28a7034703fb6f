#include "app/program.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  kestravo::ignore_write_signals();
  return kestravo::run_main(argc, argv);
}
