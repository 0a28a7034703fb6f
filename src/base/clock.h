// The program's one clock for deadlines and timeouts: the monotonic clock,
// which no change of the wall time moves.
#pragma once

#include <chrono>

namespace kestravo {

using Clock = std::chrono::steady_clock;

}  // namespace kestravo
