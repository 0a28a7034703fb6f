// Linked into kestravo-crashable only, the tests' build of the program: when
// KESTRAVO_TEST_FRAME_LOG names a FIFO, every frame the terminal backend sends
// is followed by a record there of the screen model it shows, so that a test
// can hold the emulated terminal against the model at every wait.
//
// A record, all UTF-8 text:
//   frame BYTES ROW COLUMN VISIBLE SHAPE\n
//        BYTES: what the terminal received so far; the cursor (column 81 shown as
//        80), 1 when it is shown, 1 for the half block (insert mode)
//   25 lines, one a row, trailing blanks removed, each ending in \n
#include "console/frame_hook.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/cp437.h"
#include "console/screen.h"

namespace kestravo {
namespace {

int log_fd() {
  static const int fd = [] {
    const char* path = std::getenv("KESTRAVO_TEST_FRAME_LOG");
    return path == nullptr ? -1 : ::open(path, O_WRONLY | O_CLOEXEC);
  }();
  return fd;
}

}  // namespace

void frame_shown_hook(const Screen& screen, std::size_t bytes_sent) {
  const int fd = log_fd();
  if (fd < 0) return;
  std::string record = "frame " + std::to_string(bytes_sent) + " " +
                       std::to_string(screen.cursor_row()) + " " +
                       std::to_string(std::min(screen.cursor_column(), Screen::kColumns)) + " " +
                       (screen.cursor_visible() ? "1" : "0") + " " +
                       (screen.cursor_shape() == CursorShape::kHalfBlock ? "1" : "0") + "\n";
  for (int row = 1; row <= Screen::kRows; ++row) {
    std::string text = screen.row_text(row);
    text.erase(text.find_last_not_of(' ') + 1);
    for (char c : text) record += cp437_utf8(static_cast<unsigned char>(c));
    record += '\n';
  }
  const char* bytes = record.data();
  std::size_t left = record.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, left);
    if (n <= 0) return;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kestravo
