#include "app/program.h"
#include "app/startup.h"

int main() {
  kestravo::ignore_write_signals();
  return kestravo::run_on_terminal();
}
