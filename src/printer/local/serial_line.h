// A serial printer's line while the program prints on it. The line keeps
// what stty(1) set for it: its speed, character size, parity, stop bits and
// flow control (XON/XOFF in either direction, RTS/CTS), so that a printer
// that holds the line with XOFF or CTS is waited for and loses nothing. Only
// the data path is made raw: no output processing (an LF stays an LF), no
// input translation, no echo, no signal characters. The settings as found
// are put back by restore().
#pragma once

#include <termios.h>

#include <optional>

namespace kestravo {

class SerialLine {
 public:
  // The settings of the terminal `fd` as found, and the line made raw for
  // the data; nullopt with errno set when either call fails (the line then
  // stays as it was).
  static std::optional<SerialLine> take(int fd);

  // `found` made raw for the data, its line settings kept.
  static termios raw_for_data(termios found);

  // Puts back the settings as found on `fd`. Never fails.
  void restore(int fd) const;

 private:
  explicit SerialLine(const termios& found) : found_(found) {}
  termios found_;
};

}  // namespace kestravo
