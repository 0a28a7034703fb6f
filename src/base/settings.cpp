#include "base/settings.h"

#include <cstdlib>
#include <optional>

#include "base/numbers.h"

namespace kestravo {

std::chrono::milliseconds parse_milliseconds(const char* value,
                                             std::chrono::milliseconds fallback) {
  if (value == nullptr) return fallback;
  const std::optional<int> parsed = parse_positive_integer(value);
  return parsed ? std::chrono::milliseconds(*parsed) : fallback;
}

std::chrono::milliseconds milliseconds_from_environment(const char* name,
                                                        std::chrono::milliseconds fallback) {
  return parse_milliseconds(std::getenv(name), fallback);
}

}  // namespace kestravo
