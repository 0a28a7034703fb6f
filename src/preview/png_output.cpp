#include "preview/png_output.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/signals.h"
#include "preview/adler32.h"
#include "preview/atomic_file.h"
#include "preview/deflate_segment.h"

namespace kestravo::preview {
namespace {

// The picture's filtered rows are cut into segments of about this many
// bytes, each deflated on its own (deflate_segment.h) by a few threads side
// by side; one after another they are the picture's one zlib stream.
constexpr std::size_t kSegmentBytes = 1 << 20;
constexpr unsigned kMostCompressors = 4;

struct Segment {
  // Filter byte and row, row after row: raw_size bytes of a buffer that is
  // kept for the next segment.
  std::unique_ptr<std::uint8_t[]> raw;
  std::size_t capacity = 0;
  std::size_t raw_size = 0;
  std::unique_ptr<std::uint8_t[]> packed;  // packed_size bytes of packed_capacity
  std::size_t packed_capacity = 0;
  std::size_t packed_size = 0;
  bool last = false;
  bool done = false;
};

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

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

struct PngFile::State {
  AtomicFile file;  // the picture's own file, or
  PngSink sink;     // where the caller takes its bytes
  bool open = false;
  PngPicture picture;
  std::size_t row_bytes = 0;
  int rows_written = 0;
  std::string problem;     // the first write error
  Adler32 adler;           // of the picture data so far
  std::uint64_t raw_bytes = 0;

  // Segments waiting, being deflated or done, oldest first.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Segment>> segments;
  std::size_t next_to_deflate = 0;  // index into segments
  std::vector<std::thread> compressors;
  bool stopping = false;
  std::unique_ptr<Segment> filling;
  std::vector<std::unique_ptr<Segment>> spare;  // written out, their buffers kept

  std::unique_ptr<Segment> fresh_segment() {
    std::unique_ptr<Segment> segment;
    if (!spare.empty()) {
      segment = std::move(spare.back());
      spare.pop_back();
    } else {
      segment = std::make_unique<Segment>();
    }
    const std::size_t capacity = kSegmentBytes + row_bytes + 1;
    if (segment->capacity < capacity) {
      segment->raw = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      segment->capacity = capacity;
    }
    segment->raw_size = 0;
    segment->packed_size = 0;
    segment->last = segment->done = false;
    return segment;
  }

  void start_compressors() {
    if (!compressors.empty()) return;
    // As many as the CPUs this process may run on (taskset, a container's
    // share), not the machine's count: more would only take turns, and each
    // keeps a segment's buffers in hand.
    cpu_set_t allowed;
    const int usable =
        sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    // On one CPU a thread would only take turns with this one: the
    // segments are packed here as they fill, while they are in the cache.
    if (usable <= 1) return;
    const unsigned n = std::min(static_cast<unsigned>(usable), kMostCompressors);
    for (unsigned i = 0; i < n; ++i) compressors.push_back(start_thread([this] { compress(); }));
  }

  void compress() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stopping || next_to_deflate < segments.size(); });
      if (next_to_deflate >= segments.size()) return;  // stopping, nothing left
      Segment& segment = *segments[next_to_deflate++];
      lock.unlock();
      pack_segment(segment);
      lock.lock();
      segment.done = true;
      changed.notify_all();
    }
  }

  void stop_compressors() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    for (std::thread& t : compressors) t.join();
    compressors.clear();
    stopping = false;
    segments.clear();
    next_to_deflate = 0;
  }

  void write_bytes(const void* data, std::size_t n) {
    if (!problem.empty() || n == 0) return;
    if (sink) {
      problem = sink(static_cast<const std::uint8_t*>(data), n);
    } else {
      file.out().write(data, n);
      problem = file.out().problem();
    }
  }

  void write_chunk(const char* type, const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> head;
    put_be32(head, static_cast<std::uint32_t>(size));
    head.insert(head.end(), type, type + 4);
    uLong crc = crc32(0, head.data() + 4, 4);
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    std::vector<std::uint8_t> tail;
    put_be32(tail, static_cast<std::uint32_t>(crc));
    write_bytes(head.data(), head.size());
    write_bytes(data, size);
    write_bytes(tail.data(), tail.size());
  }
  void write_chunk(const char* type, const std::vector<std::uint8_t>& data) {
    write_chunk(type, data.data(), data.size());
  }

  // Hands the segment being filled to the compressors; then writes out the
  // finished ones in order, waiting while too many are in hand.
  void submit(bool last) {
    filling->last = last;
    if (compressors.empty()) {  // one CPU: packed here
      pack_segment(*filling);
      filling->done = true;
    }
    {
      std::lock_guard lock(mutex);
      segments.push_back(std::move(filling));
    }
    changed.notify_all();
    filling = fresh_segment();
    const std::size_t keep = last ? 0 : compressors.size() + 1;
    std::unique_lock lock(mutex);
    while (!segments.empty() && (segments.front()->done || segments.size() > keep)) {
      changed.wait(lock, [&] { return segments.front()->done; });
      std::unique_ptr<Segment> segment = std::move(segments.front());
      segments.pop_front();
      --next_to_deflate;
      lock.unlock();
      if (segment->last) {
        const std::uint32_t checksum = adler.value();
        for (int shift = 24; shift >= 0; shift -= 8) {
          segment->packed[segment->packed_size++] = static_cast<std::uint8_t>(checksum >> shift);
        }
      }
      write_chunk("IDAT", segment->packed.get(), segment->packed_size);
      spare.push_back(std::move(segment));
      lock.lock();
    }
  }
};

PngFile::PngFile() : state_(std::make_unique<State>()) {}

PngFile::~PngFile() {
  abandon();
}

std::string PngFile::open(const std::string& path, const PngPicture& picture) {
  abandon();
  State& s = *state_;
  if (picture.width <= 0 || picture.height <= 0) return "the picture is empty";
  if (picture.bit_depth != 8 && (picture.bit_depth != 1 || picture.colour)) {
    return "the picture's pixels are neither 8-bit grey or RGB nor 1-bit";
  }
  if (std::string problem = s.file.open(path); !problem.empty()) return problem;
  s.open = true;
  return start(picture);
}

std::string PngFile::open(PngSink sink, const PngPicture& picture) {
  abandon();
  State& s = *state_;
  if (picture.width <= 0 || picture.height <= 0) return "the picture is empty";
  if (picture.bit_depth != 8 && (picture.bit_depth != 1 || picture.colour)) {
    return "the picture's pixels are neither 8-bit grey or RGB nor 1-bit";
  }
  s.sink = std::move(sink);
  s.open = true;
  return start(picture);
}

std::string PngFile::start(const PngPicture& picture) {
  State& s = *state_;
  s.picture = picture;
  s.rows_written = 0;
  s.problem.clear();
  s.adler = Adler32();
  s.row_bytes = png_row_bytes(picture);
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  s.write_bytes(kSignature, sizeof kSignature);
  std::vector<std::uint8_t> header;
  put_be32(header, static_cast<std::uint32_t>(picture.width));
  put_be32(header, static_cast<std::uint32_t>(picture.height));
  header.push_back(static_cast<std::uint8_t>(picture.bit_depth));  // bits a sample
  header.push_back(picture.colour ? 2 : 0);                        // RGB or grey
  header.insert(header.end(), {0, 0, 0});  // deflate, adaptive filters, no interlace
  s.write_chunk("IHDR", header);
  std::vector<std::uint8_t> physical;
  put_be32(physical, pixels_per_metre(picture.x_dpi));
  put_be32(physical, pixels_per_metre(picture.y_dpi));
  physical.push_back(1);  // the unit: the metre
  s.write_chunk("pHYs", physical);
  s.write_chunk("IDAT", {0x78, 0x01});  // the zlib header: deflate, 32K window, fastest
  s.filling = s.fresh_segment();
  s.start_compressors();
  if (!s.problem.empty()) {
    const std::string problem = s.problem;
    abandon();
    return problem;
  }
  return {};
}

std::string PngFile::write_row(const std::uint8_t* pixels) {
  State& s = *state_;
  if (!s.open) return "no picture is open";
  if (s.rows_written >= s.picture.height) return "more rows than the picture has";
  // Unfiltered: paper and ink are long runs that deflate matches as they
  // are, and a row like one above it matches that row; the Up filter packed
  // these pictures larger and slower.
  Segment& segment = *s.filling;
  std::uint8_t* out = segment.raw.get() + segment.raw_size;
  *out = 0;
  if (pixels != out + 1) std::memcpy(out + 1, pixels, s.row_bytes);
  s.adler.add(out, 1 + s.row_bytes);
  segment.raw_size += 1 + s.row_bytes;
  ++s.rows_written;
  if (segment.raw_size >= kSegmentBytes && s.rows_written < s.picture.height) s.submit(false);
  if (!s.problem.empty()) {
    const std::string problem = s.problem;
    abandon();
    return problem;
  }
  return {};
}

std::uint8_t* PngFile::row_space() {
  State& s = *state_;
  if (!s.open || s.rows_written >= s.picture.height) return nullptr;
  // After the filter byte that write_row puts before the row.
  return s.filling->raw.get() + s.filling->raw_size + 1;
}

std::string PngFile::finish() {
  State& s = *state_;
  if (!s.open) return "no picture is open";
  if (s.rows_written != s.picture.height) {
    abandon();
    return "the picture lacks rows";
  }
  s.submit(true);
  s.write_chunk("IEND", {});
  s.stop_compressors();
  if (s.problem.empty() && !s.sink) s.problem = s.file.finish();
  const std::string problem = s.problem;
  abandon();
  return problem;
}

void PngFile::abandon() {
  State& s = *state_;
  s.stop_compressors();
  s.filling.reset();
  s.file.abandon();
  s.sink = nullptr;
  s.open = false;
}

std::size_t png_row_bytes(const PngPicture& picture) {
  const auto width = static_cast<std::size_t>(picture.width);
  if (picture.bit_depth == 1) return (width + 7) / 8;
  return width * (picture.colour ? 3 : 1);
}

std::uint32_t pixels_per_metre(int dpi) {
  return static_cast<std::uint32_t>(std::lround(dpi / 0.0254));
}

}  // namespace kestravo::preview
