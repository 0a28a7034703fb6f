// A hook for a test build of the program: when a build defines it, the
// terminal backend calls it after every frame it sent, with the screen model
// the frame shows and the number of bytes sent to the terminal so far. The
// program itself leaves it undefined (a weak symbol), and then nothing is
// called.
#pragma once

#include <cstddef>

namespace kestravo {

class Screen;

__attribute__((weak)) void frame_shown_hook(const Screen& screen, std::size_t bytes_sent);

}  // namespace kestravo
