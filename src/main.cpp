#include "app/program.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  kestravo::ignore_write_signals();
  // The environment is read here, once; everything else is handed its part.
  return kestravo::run_main(argc, argv, kestravo::settings_from_environment());
}
