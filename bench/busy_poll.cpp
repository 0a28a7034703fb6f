// The anchor of the idle figure: a wait made of a key poll (the terminal read
// without waiting, then the key decoder) called in a loop with nothing in
// between, which keeps a core busy. Ends on "q".
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "base/settings.h"
#include "console/console.h"
#include "console/key_decoder.h"
#include "console/tty_terminal.h"

int main() {
  std::string problem;
  std::unique_ptr<kestravo::TtyTerminal> terminal =
      kestravo::TtyTerminal::open(kestravo::settings_from_environment().term, &problem);
  if (!terminal) {
    std::cerr << problem << '\n';
    return 1;
  }
  kestravo::Console console(*terminal);
  console.print_line("Polling the keyboard; q ends.");
  console.present();  // the key poll never waits, so it never shows the screen
  kestravo::KeyDecoder decoder;
  terminal->add_key_sequences(decoder);
  for (;;) {
    const auto now = terminal->now();
    decoder.feed(terminal->read_input(std::chrono::milliseconds(0)), now);
    decoder.tick(now);
    while (const std::optional<std::string> key = decoder.next_key()) {
      if (*key == "q") return 0;
    }
  }
}
