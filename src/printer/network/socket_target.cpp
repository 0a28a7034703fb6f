// The socket:// target's forms, and a print server's HOST[:PORT]: which host
// and port they name.
#include <algorithm>
#include <string_view>

#include "base/numbers.h"
#include "printer/network/network_ports.h"

namespace kestravo {

namespace {

// Five digits are enough for 65535, so a longer text such as "009100" is refused whatever its
// value.
bool valid_port_number(std::string_view text) {
  return text.size() <= 5 && parse_positive_integer(text, 65535).has_value();
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Without the cast a signed char holding a byte of 128 or more would be negative, count as
    // below the blank and be refused.
    return b <= ' ' || b == 127 || c == '/' || c == '[' || c == ']';
  });
}

}  // namespace

std::optional<SocketTarget> parse_socket_target(std::string_view target) {
  // One slash goes; in "host//" the second stays in the host and valid_host refuses it.
  if (!target.empty() && target.back() == '/') target.remove_suffix(1);
  return parse_host_port(target, "9100");
}

std::optional<SocketTarget> parse_host_port(std::string_view target,
                                            std::string_view default_port) {
  SocketTarget result{std::string(), std::string(default_port)};
  // The whole target stays the host unless a branch below splits it, so "fe80::1", with two colons
  // and no brackets, keeps the default port.
  std::string_view host = target;
  std::string_view port;
  bool has_port = false;
  if (!target.empty() && target.front() == '[') {
    const std::size_t close = target.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:631" close is 4: the host is the 3 characters from index 1, and rest is ":631".
    host = target.substr(1, close - 1);
    const std::string_view rest = target.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      has_port = true;
    }
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold IPv6
  } else if (std::count(target.begin(), target.end(), ':') == 1) {
    const std::size_t colon = target.find(':');
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    has_port = true;
  }
  if (!valid_host(host)) return std::nullopt;
  // has_port tells "host:", whose empty port is refused, from "host", which takes the default.
  if (has_port) {
    if (!valid_port_number(port)) return std::nullopt;
    result.port = std::string(port);
  }
  result.host = std::string(host);
  return result;
}

}  // namespace kestravo
