// The anchor of the idle figure: a wait made of the console's key poll called
// in a loop with nothing in between, which keeps a core busy. Ends on "q".
#include <iostream>
#include <memory>
#include <string>

#include "base/settings.h"
#include "console/console.h"
#include "console/tty_terminal.h"

int main() {
  std::string problem;
  std::unique_ptr<kestravo::TtyTerminal> terminal = kestravo::TtyTerminal::open(kestravo::settings_from_environment().term, &problem);
  if (!terminal) {
    std::cerr << problem << '\n';
    return 1;
  }
  kestravo::Console console(*terminal);
  console.print_line("Polling the keyboard; q ends.");
  console.present();  // the key poll never waits, so it never shows the screen
  while (console.poll_key() != "q") {
  }
  return 0;
}
