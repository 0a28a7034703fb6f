// What a port still owes the printer: bytes it took from the channel that
// never reached the printer, to be sent again ahead of anything new (a
// FIFO's unread bytes when the path came to name a new FIFO). The channel
// has counted them as accepted, so the port alone answers for them.
//
// Errors: none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestravo {

class ResendBuffer {
 public:
  bool empty() const { return owed_.empty(); }
  // The bytes owed, in the order they go out.
  std::string_view bytes() const { return owed_; }
  // Owes `earlier` ahead of what is owed already: bytes that were written
  // before any of it.
  void owe_first(std::string_view earlier) { owed_.insert(0, earlier); }
  // The first `count` bytes reached the printer.
  void sent(std::size_t count) { owed_.erase(0, count); }
  void clear() { owed_.clear(); }

 private:
  std::string owed_;
};

}  // namespace kestravo
