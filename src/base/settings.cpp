#include "base/settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kestravo {

std::chrono::milliseconds parse_milliseconds(const char* value,
                                             std::chrono::milliseconds fallback) {
  if (value == nullptr || *value < '0' || *value > '9') return fallback;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value, &end, 10);
  if (*end != '\0' || parsed <= 0 || errno == ERANGE || parsed > INT_MAX) return fallback;
  return std::chrono::milliseconds(parsed);
}

std::chrono::milliseconds milliseconds_from_environment(const char* name,
                                                        std::chrono::milliseconds fallback) {
  return parse_milliseconds(std::getenv(name), fallback);
}

}  // namespace kestravo
