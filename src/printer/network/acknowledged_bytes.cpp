#include "printer/network/acknowledged_bytes.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace kestravo {

std::optional<std::uint64_t> acknowledged_count(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

long AcknowledgedBytes::unacknowledged(std::optional<std::uint64_t> count) const {
  if (!count || *count < count_at_start_) return -1;
  // The growth also counts the end-of-job mark once the printer acknowledged
  // it: never more than the bytes themselves.
  const std::uint64_t acknowledged = std::min(*count - count_at_start_, handed_);
  return static_cast<long>(handed_ - acknowledged);
}

}  // namespace kestravo
