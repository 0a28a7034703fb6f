// What a print server has acknowledged of the bytes handed to the kernel on
// one connection.
//
// The kernel counts the sequence numbers the peer acknowledged (TCP_INFO's
// tcpi_bytes_acked); the count starts with the connection's own SYN, so what
// the printer acknowledged of the bytes is the count's growth since the
// connection was made. The send queue's length (SIOCOUTQ) is not used: it
// holds the end-of-job mark (FIN) once that is queued, which a connection
// reset before the shutdown never queues, and counting it wrongly would take
// one lost byte as delivered.
#pragma once

#include <cstdint>
#include <optional>

namespace kestravo {

// The kernel's count of acknowledged sequence numbers on `socket`; empty when
// it cannot tell.
std::optional<std::uint64_t> acknowledged_count(int socket);

// The bytes of one connection: how many were handed to the kernel, and the
// acknowledged count when it was made.
class AcknowledgedBytes {
 public:
  // A new connection whose count stands at `count_at_start`.
  void start(std::uint64_t count_at_start) {
    count_at_start_ = count_at_start;
    handed_ = 0;
  }
  void handed(std::uint64_t bytes) { handed_ += bytes; }
  std::uint64_t handed() const { return handed_; }
  // Of the bytes handed over, those the printer has not acknowledged when the
  // count stands at `count`; -1 when the count cannot tell (missing, or below
  // where the connection started).
  long unacknowledged(std::optional<std::uint64_t> count) const;

 private:
  std::uint64_t count_at_start_ = 0;
  std::uint64_t handed_ = 0;
};

}  // namespace kestravo
