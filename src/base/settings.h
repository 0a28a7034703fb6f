// The program's few settings come from environment variables; each is read
// the same way, here.
#pragma once

#include <chrono>

namespace kestravo {

// A setting's value as a positive whole number of milliseconds (decimal
// digits only, at most INT_MAX); anything else, or null, gives `fallback`.
std::chrono::milliseconds parse_milliseconds(const char* value, std::chrono::milliseconds fallback);

// parse_milliseconds of the environment variable `name`.
std::chrono::milliseconds milliseconds_from_environment(const char* name,
                                                        std::chrono::milliseconds fallback);

}  // namespace kestravo
