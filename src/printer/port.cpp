/*
 * Gives ports a default way to send several pieces through their own write(), and narrows the
 * program's settings to what a port needs.
 */
#include "printer/port.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kestravo {

namespace {

// Pieces of up to this many bytes in all are joined into one write.
constexpr std::size_t kJoinedPiecesLimit = std::size_t{64} * 1024;

}  // namespace

WriteResult Port::write_pieces(std::span<const std::string_view> pieces) {
  std::size_t total = 0;
  for (const std::string_view piece : pieces) total += piece.size();
  // An empty total never reaches write(); the result is zero accepted and no fault.
  if (total == 0) return {};
  if (total <= kJoinedPiecesLimit) {
    std::string joined;
    joined.reserve(total);
    for (const std::string_view piece : pieces) joined += piece;
    return write(joined);
  }
  WriteResult result;
  // A short write ends the loop even without a fault, since the next piece would leave a gap in
  // the stream. Pieces of 50000 and 30000 bytes, with 20000 taken of the second, give accepted =
  // 70000.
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

// keys_fd and time keep their defaults, -1 and the real clock.
PortSettings port_settings(const Settings& settings) {
  return PortSettings{settings.printer_deadline};
}

}  // namespace kestravo
