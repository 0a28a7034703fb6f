#include "printer/port.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "printer/local_ports.h"
#include "printer/network_ports.h"

namespace kestravo {

namespace {

constexpr std::string_view kDefaultDevice = "/dev/usb/lp0";
constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kSocketPrefix = "socket://";
constexpr std::string_view kQueuePrefix = "cups:";

}  // namespace

std::chrono::milliseconds parse_printer_deadline(const char* value) {
  if (value == nullptr || *value < '0' || *value > '9') return kDefaultPrinterDeadline;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value, &end, 10);
  if (*end != '\0' || parsed <= 0 || errno == ERANGE || parsed > INT_MAX) {
    return kDefaultPrinterDeadline;
  }
  return std::chrono::milliseconds(parsed);
}

PortSettings port_settings_from_environment() {
  return PortSettings{parse_printer_deadline(std::getenv("KESTRAVO_PRINTER_TIMEOUT_MS"))};
}

std::unique_ptr<Port> make_port(std::string_view name, const PortSettings& settings) {
  if (name.starts_with(kSocketPrefix)) {
    return make_socket_port(name.substr(kSocketPrefix.size()), settings);
  }
  if (name.starts_with(kQueuePrefix)) {
    return make_cups_port(name.substr(kQueuePrefix.size()), settings);
  }
  if (name.starts_with(kFilePrefix)) {
    return make_file_port(std::string(name.substr(kFilePrefix.size())), settings);
  }
  return make_device_port(std::string(name.empty() ? kDefaultDevice : name), settings);
}

std::unique_ptr<Port> make_port_from_environment() {
  const char* name = std::getenv("KESTRAVO_PRINTER");
  return make_port(name == nullptr ? std::string_view() : std::string_view(name),
                   port_settings_from_environment());
}

}  // namespace kestravo
