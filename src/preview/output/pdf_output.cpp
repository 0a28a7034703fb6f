// The PDF document: see pdf_output.h.
//
// The objects: 1 the catalogue, 2 the page tree (written last), then four a
// page, 4i + 3 the page, 4i + 4 its picture (an image XObject), 4i + 5 the
// picture's length (known only once its data is out), 4i + 6 the page's
// contents, which draw the picture at its true size at the top of the page.
#include "preview/output/pdf_output.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "preview/output/png_output.h"

namespace kestravo::preview {
namespace {

// A number as PDF writes it: at most four decimals, no exponent, whatever
// the locale.
std::string number(double value) {
  char text[64];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 4);
  if (error != std::errc()) return "0";
  std::string_view digits(text, static_cast<std::size_t>(end - text));
  while (digits.back() == '0') digits.remove_suffix(1);
  if (digits.back() == '.') digits.remove_suffix(1);
  return std::string(digits);
}

}  // namespace

std::size_t pdf_row_bytes(PdfSamples samples, int width) {
  const auto pixels = static_cast<std::size_t>(width);
  switch (samples) {
    case PdfSamples::kRgb8:
      return 3 * pixels;
    case PdfSamples::kGrey1:
      return (pixels + 7) / 8;
    case PdfSamples::kGrey8:
      break;
  }
  return pixels;
}

struct PdfDocument::State {
  explicit State(FdWriter& to) : out(to) {}
  FdWriter& out;
  std::uint64_t offset = 0;            // bytes written to `out`
  std::vector<std::uint64_t> objects;  // each object's offset, by number - 1
  std::string problem;
  int pages = 0;
  bool in_page = false;
  PdfPage page;

  // The picture's PNG file, whose bytes are read as they come: the data of
  // its IDAT chunks go to the document, the rest is dropped.
  PngFile png;
  std::uint64_t image_bytes = 0;
  std::size_t signature_left = 8;
  std::uint8_t chunk_head[8] = {};
  std::size_t head_have = 0;
  std::uint32_t chunk_left = 0;  // of the chunk's data
  bool chunk_is_data = false;
  std::size_t crc_left = 0;

  void write(const void* data, std::size_t size) {
    if (!problem.empty() || size == 0) return;
    out.write(data, size);
    problem = out.problem();
    offset += size;
  }
  void write(std::string_view text) { write(text.data(), text.size()); }

  void begin_object(std::size_t number) {
    if (objects.size() < number) objects.resize(number, 0);
    objects[number - 1] = offset;
    write(std::to_string(number) + " 0 obj\n");
  }

  // The PNG file's bytes, in pieces of any size.
  void take_png(const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
      if (signature_left > 0) {
        const std::size_t n = std::min(signature_left, size);
        signature_left -= n;
        bytes += n;
        size -= n;
      } else if (head_have < sizeof chunk_head) {
        chunk_head[head_have++] = *bytes++;
        --size;
        if (head_have == sizeof chunk_head) {
          chunk_left = std::uint32_t{chunk_head[0]} << 24 | std::uint32_t{chunk_head[1]} << 16 |
                       std::uint32_t{chunk_head[2]} << 8 | chunk_head[3];
          chunk_is_data = std::memcmp(chunk_head + 4, "IDAT", 4) == 0;
          crc_left = 4;
        }
      } else if (chunk_left > 0) {
        const std::size_t n = std::min<std::size_t>(chunk_left, size);
        if (chunk_is_data) {
          write(bytes, n);
          image_bytes += n;
        }
        chunk_left -= static_cast<std::uint32_t>(n);
        bytes += n;
        size -= n;
      } else {
        const std::size_t n = std::min(crc_left, size);
        crc_left -= n;
        bytes += n;
        size -= n;
        if (crc_left == 0) head_have = 0;
      }
    }
  }

  std::string fail(const std::string& why) {
    if (problem.empty()) problem = why;
    return problem;
  }
};

PdfDocument::PdfDocument(FdWriter& out) : state_(std::make_unique<State>(out)) {
  // The header, and a comment of bytes above 127 that marks the file binary.
  state_->write("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
}

PdfDocument::~PdfDocument() {
  state_->png.abandon();
}

std::string PdfDocument::begin_page(const PdfPage& page) {
  State& s = *state_;
  if (!s.problem.empty()) return s.problem;
  if (s.in_page) return s.fail("a page is already begun");
  if (page.width <= 0 || page.height <= 0 || page.x_dpi <= 0 || page.y_dpi <= 0) {
    return s.fail("the page's picture is empty");
  }
  s.page = page;
  s.in_page = true;
  const std::size_t first = 4 * static_cast<std::size_t>(s.pages) + 3;
  const char* space = page.samples == PdfSamples::kRgb8 ? "/DeviceRGB" : "/DeviceGray";
  const int bits = page.samples == PdfSamples::kGrey1 ? 1 : 8;
  const int colours = page.samples == PdfSamples::kRgb8 ? 3 : 1;
  s.begin_object(first + 1);
  s.write("<< /Type /XObject /Subtype /Image /Width " + std::to_string(page.width) + " /Height " +
          std::to_string(page.height) + " /ColorSpace " + space + " /BitsPerComponent " +
          std::to_string(bits) + "\n/Filter /FlateDecode " +
          "/DecodeParms << /Predictor 15 /Colors " + std::to_string(colours) +
          " /BitsPerComponent " + std::to_string(bits) + " /Columns " + std::to_string(page.width) +
          " >>\n/Length " + std::to_string(first + 2) + " 0 R >>\nstream\n");
  // The PNG's rows are the picture's: its width in bytes of 8-bit grey for
  // 1-bit samples, whose rows it packs the same way.
  s.image_bytes = 0;
  s.signature_left = 8;
  s.head_have = 0;
  s.chunk_left = 0;
  s.crc_left = 0;
  const int png_width = page.samples == PdfSamples::kGrey1 ? (page.width + 7) / 8 : page.width;
  auto take = [&s](const std::uint8_t* bytes, std::size_t size) {
    s.take_png(bytes, size);
    return s.problem;
  };
  const std::string problem = s.png.open(
      take, {png_width, page.height, page.x_dpi, page.y_dpi, page.samples == PdfSamples::kRgb8});
  if (!problem.empty()) return s.fail(problem);
  return s.problem;
}

std::string PdfDocument::write_row(const std::uint8_t* samples) {
  State& s = *state_;
  if (!s.problem.empty()) return s.problem;
  if (!s.in_page) return s.fail("no page is begun");
  const std::string problem = s.png.write_row(samples);
  if (!problem.empty()) return s.fail(s.problem.empty() ? problem : s.problem);
  return s.problem;
}

std::uint8_t* PdfDocument::row_space() {
  State& s = *state_;
  return s.in_page && s.problem.empty() ? s.png.row_space() : nullptr;
}

std::string PdfDocument::end_page() {
  State& s = *state_;
  if (!s.problem.empty()) return s.problem;
  if (!s.in_page) return s.fail("no page is begun");
  const std::string problem = s.png.finish();
  if (!problem.empty()) return s.fail(s.problem.empty() ? problem : s.problem);
  s.in_page = false;
  const PdfPage& page = s.page;
  const std::size_t first = 4 * static_cast<std::size_t>(s.pages) + 3;
  s.write("\nendstream\nendobj\n");
  s.begin_object(first + 2);
  s.write(std::to_string(s.image_bytes) + "\nendobj\n");
  // The picture at one pixel per 1/dpi inch, its top at the page's top;
  // drawn a thousandth of a point short each way, so that a rasteriser that
  // rounds an image's far edge up to the next pixel (poppler's, which CUPS's
  // PDF filters use) does not stretch it by one pixel and blur it across
  // the page. 1/72000 inch is nothing on paper.
  constexpr double kShortPt = 0.001;
  const double width_pt = page.width * 72.0 / page.x_dpi - kShortPt;
  const double height_pt = page.height * 72.0 / page.y_dpi - kShortPt;
  const std::string contents = "q " + number(width_pt) + " 0 0 " + number(height_pt) + " 0 " +
                               number(page.height_pt - height_pt) + " cm /Im0 Do Q\n";
  s.begin_object(first + 3);
  s.write("<< /Length " + std::to_string(contents.size()) + " >>\nstream\n" + contents +
          "endstream\nendobj\n");
  s.begin_object(first);
  s.write("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(page.width_pt) + " " +
          number(page.height_pt) + "]\n/Resources << /XObject << /Im0 " +
          std::to_string(first + 1) + " 0 R >> >>\n/Contents " + std::to_string(first + 3) +
          " 0 R >>\nendobj\n");
  ++s.pages;
  return s.problem;
}

std::string PdfDocument::finish() {
  State& s = *state_;
  if (!s.problem.empty()) return s.problem;
  if (s.in_page) return s.fail("the last page is not ended");
  if (s.pages == 0) return s.fail("the document has no pages");
  s.begin_object(2);
  std::string kids;
  for (int i = 0; i < s.pages; ++i) kids += (i > 0 ? " " : "") + std::to_string(4 * i + 3) + " 0 R";
  s.write("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(s.pages) +
          " >>\nendobj\n");
  s.begin_object(1);
  s.write("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  const std::uint64_t xref = s.offset;
  std::string table = "xref\n0 " + std::to_string(s.objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::uint64_t at : s.objects) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(at));
    table += entry;
  }
  table += "trailer\n<< /Size " + std::to_string(s.objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  s.write(table);
  if (s.problem.empty()) s.problem = s.out.flush();
  return s.problem;
}

}  // namespace kestravo::preview
