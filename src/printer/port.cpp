#include "printer/port.h"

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

std::unique_ptr<Port> make_port(std::string_view spec) {
  if (spec.starts_with(kSocketPrefix)) return make_socket_port(spec.substr(kSocketPrefix.size()));
  if (spec.starts_with(kQueuePrefix)) return make_cups_port(spec.substr(kQueuePrefix.size()));
  const std::chrono::milliseconds deadline = printer_deadline_from_environment();
  if (spec.starts_with(kFilePrefix)) {
    return make_file_port(std::string(spec.substr(kFilePrefix.size())), deadline);
  }
  return make_device_port(std::string(spec.empty() ? kDefaultDevice : spec), deadline);
}

std::unique_ptr<Port> make_port_from_environment() {
  const char* spec = std::getenv("KESTRAVO_PRINTER");
  return make_port(spec == nullptr ? std::string_view() : std::string_view(spec));
}

}  // namespace kestravo
