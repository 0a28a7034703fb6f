#include "preview/output/deflate_pool.h"

#include <sched.h>

#include <algorithm>

#include "base/signals.h"
#include "preview/output/deflate_segment.h"

namespace kestravo::preview {
namespace {

constexpr unsigned kMostCompressors = 4;

void pack_segment(Segment& segment) {
  const std::size_t bound = deflate_segment_bound(segment.raw_size) + 4;  // and the checksum
  if (segment.packed_capacity < bound) {
    segment.packed = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    segment.packed_capacity = bound;
  }
  segment.packed_size =
      deflate_segment(segment.raw.get(), segment.raw_size, segment.last, segment.packed.get());
}

}  // namespace

void DeflatePool::start(std::size_t row_bytes) {
  row_bytes_ = row_bytes;
  if (filling_) spare_.push_back(std::move(filling_));
  filling_ = fresh_segment();
  if (!compressors_.empty()) return;
  // As many as the CPUs this process may run on (taskset, a container's
  // share), not the machine's count: more would only take turns, and each
  // keeps a segment's buffers in hand.
  cpu_set_t allowed;
  const int usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  // On one CPU a thread would only take turns with this one: the
  // segments are packed here as they fill, while they are in the cache.
  if (usable <= 1) return;
  const unsigned n = std::min(static_cast<unsigned>(usable), kMostCompressors);
  for (unsigned i = 0; i < n; ++i) compressors_.push_back(start_thread([this] { compress(); }));
}

std::unique_ptr<Segment> DeflatePool::fresh_segment() {
  std::unique_ptr<Segment> segment;
  if (!spare_.empty()) {
    segment = std::move(spare_.back());
    spare_.pop_back();
  } else {
    segment = std::make_unique<Segment>();
  }
  const std::size_t capacity = kSegmentBytes + row_bytes_ + 1;
  if (segment->capacity < capacity) {
    segment->raw = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    segment->capacity = capacity;
  }
  segment->raw_size = 0;
  segment->packed_size = 0;
  segment->last = segment->done = false;
  return segment;
}

void DeflatePool::compress() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || next_to_deflate_ < segments_.size(); });
    if (next_to_deflate_ >= segments_.size()) return;  // stopping, nothing left
    Segment& segment = *segments_[next_to_deflate_++];
    lock.unlock();
    pack_segment(segment);
    lock.lock();
    segment.done = true;
    changed_.notify_all();
  }
}

void DeflatePool::drop() {
  std::unique_lock lock(mutex_);
  // Those no thread has taken never will be; those taken are waited for.
  segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(next_to_deflate_),
                  segments_.end());
  changed_.wait(lock, [&] {
    return std::all_of(segments_.begin(), segments_.end(), [](const auto& s) { return s->done; });
  });
  for (std::unique_ptr<Segment>& segment : segments_) spare_.push_back(std::move(segment));
  segments_.clear();
  next_to_deflate_ = 0;
  if (filling_) spare_.push_back(std::move(filling_));
}

void DeflatePool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : compressors_) t.join();
  compressors_.clear();
  stopping_ = false;
  segments_.clear();
  next_to_deflate_ = 0;
  filling_.reset();
}

void DeflatePool::submit(bool last, const std::function<void(Segment&)>& write) {
  filling_->last = last;
  if (compressors_.empty()) {  // one CPU: packed here
    pack_segment(*filling_);
    filling_->done = true;
  }
  {
    std::lock_guard lock(mutex_);
    segments_.push_back(std::move(filling_));
    if (compressors_.empty()) ++next_to_deflate_;  // packed already: none is left to take
  }
  changed_.notify_all();
  filling_ = fresh_segment();
  const std::size_t keep = last ? 0 : compressors_.size() + 1;
  std::unique_lock lock(mutex_);
  while (!segments_.empty() && (segments_.front()->done || segments_.size() > keep)) {
    changed_.wait(lock, [&] { return segments_.front()->done; });
    std::unique_ptr<Segment> segment = std::move(segments_.front());
    segments_.pop_front();
    --next_to_deflate_;
    lock.unlock();
    write(*segment);
    spare_.push_back(std::move(segment));
    lock.lock();
  }
}

}  // namespace kestravo::preview
