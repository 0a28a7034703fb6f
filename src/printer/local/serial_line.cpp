#include "printer/local/serial_line.h"

#include <cerrno>

namespace kestravo {

termios SerialLine::raw_for_data(termios found) {
  termios raw = found;
  // Input: no break or parity marks in the data, no CR/LF translation, no
  // stripping of the eighth bit. IXON, IXOFF, IXANY, INPCK and IGNPAR stay.
  raw.c_iflag &=
      ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IMAXBEL);
  // Output: every byte as it stands.
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // No echo back to the printer, no line editing, no signal characters.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // c_cflag (speed, CSIZE, PARENB, PARODD, CSTOPB, CRTSCTS, CLOCAL) stays.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

std::optional<SerialLine> SerialLine::take(int fd) {
  termios found{};
  if (::tcgetattr(fd, &found) != 0) return std::nullopt;
  const termios raw = raw_for_data(found);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return std::nullopt;
  return SerialLine(found);
}

void SerialLine::restore(int fd) const {
  const int saved_errno = errno;
  ::tcsetattr(fd, TCSANOW, &found_);
  errno = saved_errno;
}

}  // namespace kestravo
