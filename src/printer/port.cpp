#include "printer/port.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/settings.h"
#include "printer/local_ports.h"
#include "printer/network_ports.h"

namespace kestravo {

namespace {

constexpr std::string_view kDefaultDevice = "/dev/usb/lp0";
constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kSocketPrefix = "socket://";
constexpr std::string_view kQueuePrefix = "cups:";
// Pieces of up to this many bytes in all are joined into one write.
constexpr std::size_t kJoinedPiecesLimit = std::size_t{64} * 1024;

}  // namespace

WriteResult Port::write_pieces(std::span<const std::string_view> pieces) {
  std::size_t total = 0;
  for (const std::string_view piece : pieces) total += piece.size();
  if (total == 0) return {};
  if (total <= kJoinedPiecesLimit) {
    std::string joined;
    joined.reserve(total);
    for (const std::string_view piece : pieces) joined += piece;
    return write(joined);
  }
  WriteResult result;
  for (const std::string_view piece : pieces) {
    const WriteResult part = write(piece);
    result.accepted += part.accepted;
    if (part.fault || part.accepted < piece.size()) {
      result.fault = part.fault;
      return result;
    }
  }
  return result;
}

std::chrono::milliseconds parse_printer_deadline(const char* value) {
  return parse_milliseconds(value, kDefaultPrinterDeadline);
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
