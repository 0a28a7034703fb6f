// The program's settings: every environment variable it reads, read once at
// start-up and handed to the parts that use them (the printer ports, the
// caption file, the terminal). Nothing else in the program reads the
// environment; the libraries it uses read their own (the print server's
// address, the locale).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kestravo {

// How long the printer may take no byte (and a connection, a name lookup or
// a print queue's server may take to answer) when nothing else is set.
inline constexpr std::chrono::milliseconds kDefaultPrinterDeadline{10'000};
// How long one read of the caption file may take when nothing else is set.
inline constexpr std::chrono::milliseconds kDefaultCaptionReadDeadline{10'000};

struct Settings {
  // KESTRAVO_PRINTER: the printer to use; empty when unset or empty.
  std::string printer;
  // KESTRAVO_PRINTER_TIMEOUT_MS.
  std::chrono::milliseconds printer_deadline = kDefaultPrinterDeadline;
  // KESTRAVO_CAPTION_TIMEOUT_MS.
  std::chrono::milliseconds caption_read_deadline = kDefaultCaptionReadDeadline;
  // TERM: the terminal's type; empty when unset or empty.
  std::string term;

  bool operator==(const Settings&) const = default;
};

// A setting's value as a positive whole number of milliseconds (decimal
// digits only, at most INT_MAX); anything else, or null, gives `fallback`.
std::chrono::milliseconds parse_milliseconds(const char* value, std::chrono::milliseconds fallback);

// The value of an environment variable by its name; null when it is unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The settings that `lookup` gives: a value that cannot be used gives that
// setting's default.
Settings read_settings(const EnvironmentLookup& lookup);

// read_settings of the process's environment.
Settings settings_from_environment();

}  // namespace kestravo
