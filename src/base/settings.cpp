/*
 * Builds the settings by asking a lookup function for each variable; settings_from_environment
 * passes std::getenv as that lookup. Texts are copied as they stand, while both deadlines go
 * through parse_milliseconds.
 */
#include "base/settings.h"

#include <cstdlib>
#include <optional>

#include "base/numbers.h"

namespace kestravo {

std::chrono::milliseconds parse_milliseconds(const char* value,
                                             std::chrono::milliseconds fallback) {
  if (value == nullptr) return fallback;
  // Zero is refused as well, so "0" gives the fallback and not a deadline that passes at once.
  const std::optional<int> parsed = parse_positive_integer(value);
  return parsed ? std::chrono::milliseconds(*parsed) : fallback;
}

Settings read_settings(const EnvironmentLookup& lookup) {
  const auto text = [&](const char* name) {
    const char* value = lookup(name);
    // A std::string must not be built from a null pointer, so an unset variable becomes an empty
    // text here.
    return value == nullptr ? std::string() : std::string(value);
  };
  Settings settings;
  settings.printer = text("KESTRAVO_PRINTER");
  settings.printer_deadline =
      parse_milliseconds(lookup("KESTRAVO_PRINTER_TIMEOUT_MS"), kDefaultPrinterDeadline);
  settings.caption_read_deadline =
      parse_milliseconds(lookup("KESTRAVO_CAPTION_TIMEOUT_MS"), kDefaultCaptionReadDeadline);
  settings.term = text("TERM");
  return settings;
}

Settings settings_from_environment() {
  return read_settings([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace kestravo
