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

std::unique_ptr<Port> make_port(std::string_view name) {
  if (name.starts_with(kSocketPrefix)) return make_socket_port(name.substr(kSocketPrefix.size()));
  if (name.starts_with(kQueuePrefix)) return make_cups_port(name.substr(kQueuePrefix.size()));
  const std::chrono::milliseconds deadline = printer_deadline_from_environment();
  if (name.starts_with(kFilePrefix)) {
    return make_file_port(std::string(name.substr(kFilePrefix.size())), deadline);
  }
  return make_device_port(std::string(name.empty() ? kDefaultDevice : name), deadline);
}

std::unique_ptr<Port> make_port_from_environment() {
  const char* name = std::getenv("KESTRAVO_PRINTER");
  return make_port(name == nullptr ? std::string_view() : std::string_view(name));
}

}  // namespace kestravo
