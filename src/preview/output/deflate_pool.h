// The picture data's deflating, a few threads side by side: the filtered
// rows are cut into segments of about kSegmentBytes, each deflated on its
// own (deflate_segment.h), and handed back in order, so that one after
// another they are the picture's one zlib stream. As many threads as the
// CPUs this process may run on, at most four, started with the first
// picture and kept for the next ones until the pool ends; on one CPU none,
// and each segment is packed as it fills, while it is in the cache.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestravo::preview {

inline constexpr std::size_t kSegmentBytes = 1 << 20;

struct Segment {
  // Filter byte and row, row after row: raw_size bytes of a buffer that is
  // kept for the next segment.
  std::unique_ptr<std::uint8_t[]> raw;
  std::size_t capacity = 0;
  std::size_t raw_size = 0;
  // The deflated data: packed_size bytes, with room for four more after
  // them (the zlib stream's checksum, after the last segment).
  std::unique_ptr<std::uint8_t[]> packed;
  std::size_t packed_capacity = 0;
  std::size_t packed_size = 0;
  bool last = false;
  bool done = false;
};

class DeflatePool {
 public:
  DeflatePool() = default;
  ~DeflatePool() { stop(); }
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  // Ready for a picture whose rows are row_bytes each (the filter byte
  // apart); a segment may hold kSegmentBytes and one row more.
  void start(std::size_t row_bytes);
  // The segment being filled, while the pool is started.
  Segment& filling() { return *filling_; }
  // Hands the segment being filled over and starts another; then passes
  // the deflated ones to `write` in order, waiting while too many are in
  // hand. After the last, all of them.
  void submit(bool last, const std::function<void(Segment&)>& write);
  // The segments in hand are dropped (one being deflated once it is done);
  // the threads stay, for the next picture.
  void drop();
  // The threads end and the segments in hand are dropped.
  void stop();

 private:
  std::unique_ptr<Segment> fresh_segment();
  void compress();

  std::size_t row_bytes_ = 0;
  // Segments waiting, being deflated or done, oldest first.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Segment>> segments_;
  std::size_t next_to_deflate_ = 0;  // index into segments_
  std::vector<std::thread> compressors_;
  bool stopping_ = false;
  std::unique_ptr<Segment> filling_;
  std::vector<std::unique_ptr<Segment>> spare_;  // written out, their buffers kept
};

}  // namespace kestravo::preview
