// The pieces of a caption file that the file thread brought back, kept (up
// to 16 MB in all) so that a retry, which reads the file again from its
// first byte, does not wait for each of them again on a slow file system: it
// waits only for the piece that was outstanding.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestravo {

class ReadBackCache {
 public:
  static constexpr std::size_t kLimit = std::size_t{16} << 20;

  // The piece asked for with `count` bytes at `offset`, copied to `to` (which
  // holds count bytes): how many bytes it brought back; nullopt when it is
  // not kept.
  std::optional<std::size_t> find(off_t offset, std::size_t count, char* to) const;
  // Keeps the n bytes brought back for a read of `count` at `offset`, unless
  // that would pass the limit.
  void keep(off_t offset, std::size_t count, const char* bytes, std::size_t n);
  // Forgets every piece, and gives their memory back.
  void clear();

 private:
  struct Piece {
    off_t offset = 0;
    std::size_t count = 0;  // asked for
    std::string bytes;      // brought back
  };
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

}  // namespace kestravo
