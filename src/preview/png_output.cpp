#include "preview/png_output.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signals.h"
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

// zlib's checksum of the data (adler32) in blocks whose sums the compiler
// can make wide: over a block of n bytes the first sum grows by the bytes'
// sum and the second by n times the first sum before the block plus each
// byte weighted by its distance from the block's end. kAdlerBlock keeps the
// weighted sum of a block within 32 bits (255 n (n + 1) / 2 < 2^32).
constexpr std::uint32_t kAdlerBase = 65521;
constexpr std::size_t kAdlerBlock = 4096;

// Its bytes 32 at a time, in lanes by their place among the 32 (a block of
// whole lanes): each lane's plain sum, and the sum of the lane's sums before
// each step, give the weighted sum with no multiplying in the loop. The sums
// wrap at 32 bits as the result does, so only the result need fit.
constexpr std::size_t kAdlerLanes = 32;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__SANITIZE_ADDRESS__)
#define KESTRAVO_WIDE_ADLER __attribute__((target_clones("avx2", "default")))
#else
#define KESTRAVO_WIDE_ADLER
#endif

KESTRAVO_WIDE_ADLER void adler_lanes(const std::uint8_t* __restrict data, std::size_t n,
                                     std::uint32_t* sum, std::uint32_t* weighted) {
  std::array<std::uint32_t, kAdlerLanes> lane_sum{}, lane_before{};
  for (std::size_t at = 0; at < n; at += kAdlerLanes) {
    for (std::size_t k = 0; k < kAdlerLanes; ++k) lane_before[k] += lane_sum[k];
    for (std::size_t k = 0; k < kAdlerLanes; ++k) lane_sum[k] += data[at + k];
  }
  // A byte in lane k of step c (of m) is n - 32c - k from the block's end:
  // 32 (m - c) - k, and the lane's sum of (m - c) times its bytes is its
  // sums before each step plus its own sum.
  std::uint32_t plain = 0, weights = 0;
  for (std::size_t k = 0; k < kAdlerLanes; ++k) {
    plain += lane_sum[k];
    const auto lanes = static_cast<std::uint32_t>(kAdlerLanes);
    weights += lanes * (lane_before[k] + lane_sum[k]) - static_cast<std::uint32_t>(k) * lane_sum[k];
  }
  *sum = plain;
  *weighted = weights;
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KESTRAVO_SSSE3_ADLER 1
// The same sums 16 bytes a step with the processor's byte sums: PSADBW adds
// a step's bytes, PMADDUBSW and PMADDWD weigh them 16 down to 1 within the
// step, and the steps' sums before each step, times 16, weigh the steps.
__attribute__((target("ssse3"))) void adler_steps(const std::uint8_t* data, std::size_t n,
                                                  std::uint32_t* sum, std::uint32_t* weighted) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i ones = _mm_set1_epi16(1);
  __m128i plain = zero;   // the bytes' sum so far, in 32-bit lanes 0 and 2
  __m128i before = zero;  // plain before each step, added up
  __m128i within = zero;  // the bytes weighted within their step, 4 lanes
  for (std::size_t at = 0; at < n; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    before = _mm_add_epi32(before, plain);
    plain = _mm_add_epi32(plain, _mm_sad_epu8(v, zero));
    within = _mm_add_epi32(within, _mm_madd_epi16(_mm_maddubs_epi16(v, weights), ones));
  }
  alignas(16) std::uint32_t p[4], b[4], w[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(p), plain);
  _mm_store_si128(reinterpret_cast<__m128i*>(b), before);
  _mm_store_si128(reinterpret_cast<__m128i*>(w), within);
  *sum = p[0] + p[2];
  *weighted = 16 * (b[0] + b[2]) + w[0] + w[1] + w[2] + w[3];
}
bool has_ssse3() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}
#endif

// A block of any length, byte by byte: the picture data's last few bytes.
void adler_bytes(const std::uint8_t* data, std::size_t n, std::uint32_t* sum,
                 std::uint32_t* weighted) {
  std::uint32_t plain = 0, weights = 0;
  const auto count = static_cast<std::uint32_t>(n);
  for (std::uint32_t i = 0; i < count; ++i) {
    plain += data[i];
    weights += (count - i) * data[i];
  }
  *sum = plain;
  *weighted = weights;
}

// The sums of a block's whole steps, the widest this processor sums at
// once; returns how many bytes those are (the rest go byte by byte).
std::size_t whole_step_sums(const std::uint8_t* data, std::size_t n, std::uint32_t* sum,
                            std::uint32_t* weighted) {
#ifdef KESTRAVO_SSSE3_ADLER
  if (has_ssse3()) {
    const std::size_t whole = n / 16 * 16;
    adler_steps(data, whole, sum, weighted);
    return whole;
  }
#endif
  const std::size_t whole = n / kAdlerLanes * kAdlerLanes;
  adler_lanes(data, whole, sum, weighted);
  return whole;
}

// The checksum kept up as the data comes, row by row, while each row is
// still in the cache from being copied into its segment.
class Adler {
 public:
  void add(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < size; at += kAdlerBlock) {
      const std::size_t n = std::min(kAdlerBlock, size - at);
      std::uint32_t sum = 0, weighted = 0;
      const std::size_t whole = whole_step_sums(data + at, n, &sum, &weighted);
      take(whole, sum, weighted);
      if (whole < n) {
        adler_bytes(data + at + whole, n - whole, &sum, &weighted);
        take(n - whole, sum, weighted);
      }
    }
  }
  std::uint32_t value() const { return b_ << 16 | a_; }

 private:
  // A block of n bytes with these sums comes after the data so far.
  void take(std::size_t n, std::uint32_t sum, std::uint32_t weighted) {
    b_ = static_cast<std::uint32_t>((b_ + std::uint64_t{a_} * n + weighted) % kAdlerBase);
    a_ = (a_ + sum) % kAdlerBase;
  }
  std::uint32_t a_ = 1;
  std::uint32_t b_ = 0;
};

void pack_segment(Segment& segment) {
  const std::size_t bound = deflate_segment_bound(segment.raw_size) + 4;  // and the checksum
  if (segment.packed_capacity < bound) {
    segment.packed = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    segment.packed_capacity = bound;
  }
  segment.packed_size =
      deflate_segment(segment.raw.get(), segment.raw_size, segment.last, segment.packed.get());
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path a chain of symbolic links ends at, whether or not anything is
// there yet (a dangling link's target is where the picture goes); the path
// itself when it is no link. Empty after too many links.
std::string link_target(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(target.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return target;
    link.resize(static_cast<std::size_t>(n));
    target = link.front() == '/' ? link : folder_of(target) + "/" + link;
  }
  return {};
}

// The temporary picture being written, for the signal handler to remove:
// the path is written while `unfinished_set` is 0, then the flag set.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
char unfinished_path[PATH_MAX + 64];
volatile sig_atomic_t unfinished_set = 0;

extern "C" void remove_unfinished_and_end(int signal_number) {
  if (unfinished_set != 0) ::unlink(unfinished_path);
  // The handler was reset to the default on entry: the signal, raised
  // again, ends the process as it would have without the handler.
  ::raise(signal_number);
}

// The ending signals blocked for its lifetime, so that a temporary file and
// its record come into being (or go) together.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : kEndingSignals) sigaddset(&set, signal_number);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~EndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t saved_{};
};

void record_unfinished(const std::string& temp) {
  unfinished_set = 0;
  if (temp.size() >= sizeof unfinished_path) return;
  std::memcpy(unfinished_path, temp.c_str(), temp.size() + 1);
  unfinished_set = 1;
}

}  // namespace

struct PngFile::State {
  std::FILE* file = nullptr;
  bool own_file = true;  // closed when the picture is done; else the caller's
  PngPicture picture;
  std::size_t row_bytes = 0;
  int rows_written = 0;
  std::string final_path;  // where the picture goes
  std::string temp_path;   // the file being written, when it is a temporary one
  std::string problem;     // the first write error
  Adler adler;             // of the picture data so far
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
    if (std::fwrite(data, 1, n, file) != n) problem = std::strerror(errno);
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
  // A link is followed, so that the picture replaces what it points to (or
  // becomes it, when the link dangles).
  const std::string target = link_target(path);
  if (target.empty()) return std::strerror(ELOOP);
  struct stat st {};
  s.final_path = target;
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    // A device or a pipe: written to as it is, never replaced or removed.
    s.file = std::fopen(target.c_str(), "wb");
    if (s.file == nullptr) return std::strerror(errno);
  } else {
    std::string temp = folder_of(target) + "/." + name_of(target) + ".XXXXXX";
    int fd = -1;
    {
      const EndingSignalsBlocked blocked;
      fd = mkstemp(temp.data());
      if (fd < 0) return std::strerror(errno);
      s.temp_path = temp;
      record_unfinished(temp);
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    s.file = fdopen(fd, "wb");
    if (s.file == nullptr) {
      const int error = errno;
      ::close(fd);
      abandon();
      return std::strerror(error);
    }
  }
  return start(picture);
}

std::string PngFile::open(std::FILE* stream, const PngPicture& picture) {
  abandon();
  State& s = *state_;
  if (picture.width <= 0 || picture.height <= 0) return "the picture is empty";
  if (picture.bit_depth != 8 && (picture.bit_depth != 1 || picture.colour)) {
    return "the picture's pixels are neither 8-bit grey or RGB nor 1-bit";
  }
  s.file = stream;
  s.own_file = false;
  return start(picture);
}

std::string PngFile::start(const PngPicture& picture) {
  State& s = *state_;
  s.picture = picture;
  s.rows_written = 0;
  s.problem.clear();
  s.adler = Adler();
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
  if (s.file == nullptr) return "no picture is open";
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
  if (s.file == nullptr || s.rows_written >= s.picture.height) return nullptr;
  // After the filter byte that write_row puts before the row.
  return s.filling->raw.get() + s.filling->raw_size + 1;
}

std::string PngFile::finish() {
  State& s = *state_;
  if (s.file == nullptr) return "no picture is open";
  if (s.rows_written != s.picture.height) {
    abandon();
    return "the picture lacks rows";
  }
  s.submit(true);
  s.write_chunk("IEND", {});
  s.stop_compressors();
  // A full disk may only show when the last bytes are flushed.
  int error = 0;
  if (std::fflush(s.file) != 0 || std::ferror(s.file)) error = errno;
  if (s.own_file && std::fclose(s.file) != 0 && error == 0) error = errno;
  s.file = nullptr;
  if (s.problem.empty() && error != 0) s.problem = std::strerror(error);
  if (s.problem.empty() && !s.temp_path.empty()) {
    if (std::rename(s.temp_path.c_str(), s.final_path.c_str()) != 0) {
      s.problem = std::strerror(errno);
    } else {
      // Forgotten only once it is in place: a signal in between finds
      // nothing left to remove.
      unfinished_set = 0;
      s.temp_path.clear();
    }
  }
  const std::string problem = s.problem;
  abandon();
  return problem;
}

void PngFile::abandon() {
  State& s = *state_;
  s.stop_compressors();
  s.filling.reset();
  if (s.file != nullptr && s.own_file) std::fclose(s.file);
  s.file = nullptr;
  s.own_file = true;
  // Only the temporary file this picture made is ever removed.
  if (!s.temp_path.empty()) {
    const EndingSignalsBlocked blocked;
    ::unlink(s.temp_path.c_str());
    unfinished_set = 0;
  }
  s.temp_path.clear();
}

void remove_unfinished_picture_on_signals() {
  for (const int signal_number : kEndingSignals) {
    struct sigaction old {};
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_unfinished_and_end;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
  }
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
