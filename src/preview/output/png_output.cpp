/*
 * Lays a picture out as a PNG stream: signature, header, resolution, then one zlib stream cut
 * across IDAT chunks. Rows collect behind their filter bytes in the pool's current segment; a full
 * one is submitted, and deflated segments come back through a callback that frames them as chunks.
 * The calls run open, one write_row for each row of the picture's height, then finish. The first
 * write error is kept in the shared state, ends the picture and is returned.
 */
#include "preview/output/png_output.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "preview/output/adler32.h"
#include "preview/output/atomic_file.h"
#include "preview/output/deflate_pool.h"

namespace kestravo::preview {
namespace {

// PNG's numbers go high byte first: a width of 1200 (0x4B0) becomes 00 00 04 B0.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

struct PngFile::State {
  AtomicFile file;  // the picture's own file, or
  // When set, it takes the bytes instead of the file; abandon() empties it, so a later open by
  // path writes to its file.
  PngSink sink;     // where the caller takes its bytes
  bool open = false;
  PngPicture picture;
  std::size_t row_bytes = 0;
  int rows_written = 0;
  std::string problem;  // the first write error
  // Covers the filter bytes and rows before deflating, as zlib's trailer requires.
  Adler32 adler;        // of the picture data so far

  DeflatePool pool;

  void write_bytes(const void* data, std::size_t n) {
    // After the first error the rest does nothing, so callers can write several chunks in a row
    // and look at the problem once.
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
    // The checksum covers the type and the data but not the length, hence the skip of four bytes.
    uLong crc = crc32(0, head.data() + 4, 4);
    // An empty chunk such as IEND may have a null data pointer, for which zlib's crc32 returns its
    // starting value and would lose the type's checksum.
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

  // Hands the segment being filled to the pool; then writes out the
  // deflated ones in order.
  void submit(bool last) {
    pool.submit(last, [this](Segment& segment) {
      // The zlib checksum follows the last deflate bytes inside the same IDAT, so the packed
      // buffer needs four spare bytes. The value is complete by then, since write_row adds each
      // row before any submit.
      if (segment.last) {
        const std::uint32_t checksum = adler.value();
        for (int shift = 24; shift >= 0; shift -= 8) {
          segment.packed[segment.packed_size++] = static_cast<std::uint8_t>(checksum >> shift);
        }
      }
      write_chunk("IDAT", segment.packed.get(), segment.packed_size);
    });
  }
};

PngFile::PngFile() : state_(std::make_unique<State>()) {}

PngFile::~PngFile() {
  abandon();
}

std::string PngFile::open(const std::string& path, const PngPicture& picture) {
  abandon();
  State& s = *state_;
  // Checked before the file is opened, so a refused picture touches nothing at the path.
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
  // A chunk of its own is enough, as readers join the data of consecutive IDATs. The pair read as
  // 0x7801 is 30721, a multiple of 31 as zlib demands.
  s.write_chunk("IDAT", {0x78, 0x01});  // the zlib header: deflate, 32K window, fastest
  s.pool.start(s.row_bytes);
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
  Segment& segment = s.pool.filling();
  // A row goes whole into one segment, which may thus pass kSegmentBytes by part of a row.
  std::uint8_t* out = segment.raw.get() + segment.raw_size;
  *out = 0;
  // A row drawn in row_space() is already in place; any other is copied behind the filter byte.
  if (pixels != out + 1) std::memcpy(out + 1, pixels, s.row_bytes);
  s.adler.add(out, 1 + s.row_bytes);
  segment.raw_size += 1 + s.row_bytes;
  ++s.rows_written;
  // The last row never submits here, even when it fills the segment: finish() must send that one
  // marked last, so that the deflate stream is ended and the checksum added.
  if (segment.raw_size >= kSegmentBytes && s.rows_written < s.picture.height) s.submit(false);
  if (!s.problem.empty()) {
    const std::string problem = s.problem;
    abandon();
    return problem;
  }
  return {};
}

// The place holds for one row only. write_row moves the fill position and may change segments, so
// ask again before each row.
std::uint8_t* PngFile::row_space() {
  State& s = *state_;
  if (!s.open || s.rows_written >= s.picture.height) return nullptr;
  // After the filter byte that write_row puts before the row.
  Segment& segment = s.pool.filling();
  return segment.raw.get() + segment.raw_size + 1;
}

std::string PngFile::finish() {
  State& s = *state_;
  if (!s.open) return "no picture is open";
  if (s.rows_written != s.picture.height) {
    abandon();
    return "the picture lacks rows";
  }
  // Every segment has to be written out before IEND, which closes the PNG.
  s.submit(true);
  s.write_chunk("IEND", {});
  // Only a file without errors is put in place; otherwise the abandon() below drops it. A sink has
  // nothing to complete.
  if (s.problem.empty() && !s.sink) s.problem = s.file.finish();
  const std::string problem = s.problem;
  abandon();
  return problem;
}

// Also runs before each open and from the destructor, so it must work with no picture open. The
// problem text stays until start() clears it.
void PngFile::abandon() {
  State& s = *state_;
  // The pool's threads stay for the next picture; the destructor ends them.
  s.pool.drop();
  s.file.abandon();
  s.sink = nullptr;
  s.open = false;
}

std::size_t png_row_bytes(const PngPicture& picture) {
  const auto width = static_cast<std::size_t>(picture.width);
  // Bits are rounded up to whole bytes: 10 pixels take 2 bytes.
  if (picture.bit_depth == 1) return (width + 7) / 8;
  return width * (picture.colour ? 3 : 1);
}

std::uint32_t pixels_per_metre(int dpi) {
  // An inch is 0.0254 m: 360 dpi gives 14173.2, recorded as 14173.
  return static_cast<std::uint32_t>(std::lround(dpi / 0.0254));
}

}  // namespace kestravo::preview
