// The bytes the interpreter reads: all in memory, or read from a descriptor
// a window at a time, so that a printout of any length is read in constant
// memory.
//
// Errors: a read error ends the stream where it happened; error() says what
// it was. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestravo::preview {

// Where the bytes come from: all in memory, or read from a descriptor as the
// interpreter goes (a window of at most a few hundred kilobytes).
class StreamInput {
 public:
  explicit StreamInput(std::string_view bytes);
  explicit StreamInput(int fd);  // not owned
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  // Makes at least n bytes (n at most kWindow) available at data() unless the
  // stream ends first; returns how many are.
  std::size_t ensure(std::size_t n);
  const unsigned char* data() const { return view_ + pos_; }
  void consume(std::size_t n) { pos_ += n; }
  std::uint64_t offset() const { return consumed_ + pos_; }
  const std::string& error() const { return error_; }

  // Makes the stream seem to end at `offset` (kNoStop: nowhere) until the
  // next call. skip_to_stop() passes over every byte before it: false when
  // there is no stop or the stream ends first.
  void stop_at(std::uint64_t offset);
  bool skip_to_stop();

  static constexpr std::size_t kWindow = 1 << 18;
  static constexpr std::uint64_t kNoStop = ~std::uint64_t{0};

 private:
  int fd_ = -1;
  std::vector<unsigned char> buffer_;
  const unsigned char* view_ = nullptr;
  std::size_t size_ = 0;  // bytes at view_
  std::size_t pos_ = 0;
  std::uint64_t consumed_ = 0;  // bytes before view_
  bool ended_ = false;
  std::uint64_t stop_ = kNoStop;
  std::string error_;

  std::size_t fill(std::size_t n);
};

}  // namespace kestravo::preview
