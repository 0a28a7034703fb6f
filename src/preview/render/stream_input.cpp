/*
 * Serves bytes from memory or a descriptor through one view: callers ensure() some, read them at
 * data() and consume() them. ensure() has fill() top up the buffer and cuts the count at the stop.
 * Filling may move the bytes, so data() must be fetched again after ensure().
 */
#include "preview/render/stream_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestravo::preview {

StreamInput::StreamInput(std::string_view bytes)
    : view_(reinterpret_cast<const unsigned char*>(bytes.data())),
      size_(bytes.size()),
      ended_(true) {}

StreamInput::StreamInput(int fd) : fd_(fd), buffer_(2 * kWindow) {
  view_ = buffer_.data();
}

void StreamInput::stop_at(std::uint64_t offset) {
  stop_ = offset;
}

bool StreamInput::skip_to_stop() {
  if (stop_ == kNoStop) return false;
  while (offset() < stop_) {
    const std::size_t got = ensure(kWindow);
    if (got == 0) break;
    consume(got);
  }
  return offset() == stop_;
}

std::size_t StreamInput::ensure(std::size_t n) {
  if (stop_ != kNoStop) {
    const std::uint64_t left = stop_ > offset() ? stop_ - offset() : 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    // fill() may hold more than was asked for, bytes past the stop included, hence the second cut.
    return static_cast<std::size_t>(std::min<std::uint64_t>(fill(n), left));
  }
  return fill(n);
}

std::size_t StreamInput::fill(std::size_t n) {
  while (size_ - pos_ < n && !ended_) {
    if (pos_ > 0) {  // move what is left to the front
      std::memmove(buffer_.data(), buffer_.data() + pos_, size_ - pos_);
      consumed_ += pos_;
      size_ -= pos_;
      pos_ = 0;
    }
    // Less than n is left, and n is at most a window, so the two-window buffer has room and a zero
    // here means the end.
    const ssize_t got = ::read(fd_, buffer_.data() + size_, buffer_.size() - size_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ = std::strerror(errno);
      ended_ = true;
    } else if (got == 0) {
      ended_ = true;
    } else {
      size_ += static_cast<std::size_t>(got);
    }
  }
  return size_ - pos_;
}

}  // namespace kestravo::preview
