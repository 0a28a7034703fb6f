// The preview's cost of each further page of a document, against
// Ghostscript's own PNG devices drawing the same pages: each of the
// benchmark's pages repeated into documents of 1, 10 and 30 pages, made into
// a printer stream by eps9high (grey pages) or epsonc (colour ones), then
// drawn by kestravo-preview --page letter --dpi 360 (and with --mono) and,
// alternately, by gs -r360 -sPAPERSIZE=letter with pnggray, pngmono or png16m
// from the same PostScript. A further page costs (cost of N pages - cost of
// 1) / (N - 1). Also: that cost against a memset of the page's raster, and
// the preview's files against zlib's fastest level on the same pixels.
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "figures.h"
#include "ghostscript_pages.h"

namespace kestravo::bench {
namespace {

constexpr int kPairs = 3;  // alternating runs of each side
constexpr int kDocuments[] = {1, 10, 30};

// Median CPU (1 core) or wall (2 cores) ms of the preview and of
// Ghostscript, alternating; false when a run fails.
bool measure(const std::vector<std::string>& preview, const std::vector<std::string>& gs, int cpus,
             double* preview_ms, double* gs_ms, std::string* why) {
  std::vector<double> p, g;
  for (int i = 0; i < kPairs; ++i) {
    for (int side = 0; side < 2; ++side) {
      const bool preview_turn = (side == 0) == (i % 2 == 0);
      const ChildRun run = run_child(preview_turn ? preview : gs, cpus);
      if (!run.ok) {
        *why = run.problem;
        return false;
      }
      (preview_turn ? p : g).push_back(cpus == 1 ? run.cpu_ms : run.wall_ms);
    }
  }
  *preview_ms = median(p);
  *gs_ms = median(g);
  return true;
}

// A PNG's deflate stream size, and zlib level 1's size of the same filtered
// rows; 0 when the file cannot be read.
std::pair<double, double> file_and_zlib_sizes(const std::string& path) {
  const auto bytes = read_file(path);
  if (!bytes || bytes->size() < 8) return {0, 0};
  std::string idat;
  for (std::size_t at = 8; at + 12 <= bytes->size();) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>((*bytes)[at + i]);
    if (at + 12 + length > bytes->size()) return {0, 0};
    if (bytes->compare(at + 4, 4, "IDAT") == 0) idat.append(*bytes, at + 8, length);
    at += 12 + length;
  }
  std::vector<unsigned char> raw;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {0, 0};
  z.next_in = reinterpret_cast<Bytef*>(idat.data());
  z.avail_in = static_cast<uInt>(idat.size());
  std::vector<unsigned char> chunk(1 << 20);
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    result = inflate(&z, Z_NO_FLUSH);
    raw.insert(raw.end(), chunk.begin(), chunk.end() - z.avail_out);
  }
  inflateEnd(&z);
  if (result != Z_STREAM_END) return {0, 0};
  uLongf packed = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> out(packed);
  if (compress2(out.data(), &packed, raw.data(), static_cast<uLong>(raw.size()), 1) != Z_OK) {
    return {0, 0};
  }
  return {static_cast<double>(idat.size()), static_cast<double>(packed)};
}

// Touching a page's raster once: a fresh raster of `bytes`, mapped anew
// from the system each time (so its page faults are counted, as for a
// program that makes a page's picture in memory), set by memset and given
// back; the median of several, in ms. (Through the allocator, a raster under
// its mapping threshold would be the same memory every time, still in the
// processor's cache: a grey page's memset took 0.29 ms that way, a colour
// one's, above the threshold, 23 ms.)
double raster_touch_ms(std::size_t bytes) {
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    const auto start = Clock::now();
    void* raster = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raster == MAP_FAILED) return 0;
    std::memset(raster, i + 1, bytes);
    const volatile unsigned char keep = static_cast<unsigned char*>(raster)[bytes / 2];
    (void)keep;
    munmap(raster, bytes);
    times.push_back(to_ms(Clock::now() - start));
  }
  return median(times);
}

struct Kind {
  std::string name;
  double ratio = 0;  // preview / gs per further page, worst of 10 and 30 pages
  double preview_page_ms = 0;
  double gs_page_ms = 0;
  double two_core_ratio = 0;  // wall, 30 pages
  double touch_ratio = 0;     // preview per page / memset of the raster
  double size_ratio = 0;      // file / zlib level 1, the 1-page document
};

std::string worst_text(const std::vector<Kind>& kinds, double Kind::*field, double* worst,
                       double* med) {
  std::vector<double> values;
  const Kind* w = &kinds.front();
  for (const Kind& k : kinds) {
    values.push_back(k.*field);
    if (k.*field > w->*field) w = &k;
  }
  *worst = w->*field;
  *med = median(values);
  return "median " + fixed(*med, 2) + ", worst " + fixed(*worst, 2) + " (" + w->name + "), " +
         std::to_string(kinds.size()) + " page kinds";
}

}  // namespace

std::vector<Row> preview_pages(const std::string& workspace, const std::string& gs) {
  Row grey{
      "preview CPU time per further page on 1 core, grey, documents of 1/10/30 pages by "
      "eps9high, against gs pnggray -r360 letter",
      "", "", "-", "every kind ≤ 0.1"};
  Row mono{"the same, --mono, against gs pngmono -r360 letter", "", "", "-", "every kind ≤ 0.5"};
  Row colour{"the same, colour pages by epsonc, against gs png16m -r360 letter", "", "", "-",
             "every kind ≤ 0.1"};
  Row two{"preview wall time per further page on 2 cores, grey, 30 pages, against gs pnggray", "",
          "", "-", "-"};
  Row touch{"preview CPU time per further page against touching its raster once (grey, colour)", "",
            "", "-", "every kind ≤ 3"};
  Row size{"preview file size against zlib level 1 on the same rows (grey, --mono, colour)", "", "",
           "-", "every kind ≤ 1.1"};
  std::vector<Row*> rows = {&grey, &mono, &colour, &two, &touch, &size};
  auto all = [&] {
    std::vector<Row> out;
    for (Row* r : rows) out.push_back(*r);
    return out;
  };
  progress("preview per further page against Ghostscript's PNG devices (" + std::to_string(kPairs) +
           " alternating pairs a document)");
  const std::string preview = preview_binary();
  if (access(preview.c_str(), X_OK) != 0) {
    grey = failed(grey, "not built (kestravo-preview)");
    return all();
  }
  if (gs.empty()) {
    for (Row* row : rows) {
      row->anchor = "not installed (Ghostscript)";
      row->met = "n/a";
    }
    return all();
  }
  const std::vector<std::string> gs_flags = {gs,        "-q",      "-dNOPAUSE",
                                             "-dBATCH", "-dSAFER", "-sPAPERSIZE=letter"};
  std::vector<Kind> grey_kinds, mono_kinds, colour_kinds;
  const std::string ps = workspace + "/pages.ps";
  const std::string stream = workspace + "/pages.prn";
  const std::string picture = workspace + "/pages.png";
  const std::string first_picture = workspace + "/pages-1.png";
  for (const PostScriptPage& page : ghostscript_pages()) {
    const char* device = page.colour ? "epsonc" : "eps9high";
    const char* resolution = page.colour ? "240x72" : "240x216";
    struct Side {
      bool mono;
      const char* anchor;
      std::vector<Kind>* kinds;
    };
    std::vector<Side> sides;
    if (page.colour) {
      sides.push_back({false, "png16m", &colour_kinds});
    } else {
      sides.push_back({false, "pnggray", &grey_kinds});
      sides.push_back({true, "pngmono", &mono_kinds});
    }
    for (const Side& side : sides) {
      Kind kind{page.kind};
      std::vector<double> preview_ms, gs_ms;
      for (const int pages : kDocuments) {
        std::string document;
        for (int i = 0; i < pages; ++i) document += page.postscript;
        if (!write_file(ps, document)) {
          grey = failed(grey, "cannot write a document");
          return all();
        }
        std::vector<std::string> make = gs_flags;
        make.insert(make.end(), {std::string("-sDEVICE=") + device, std::string("-r") + resolution,
                                 "-sOutputFile=" + stream, ps});
        const ChildRun made = run_child(make);
        if (!made.ok) {
          grey = failed(grey, made.problem);
          return all();
        }
        std::vector<std::string> draw = {preview, "--page", "letter", "--dpi",
                                         "360",   stream,   picture};
        if (side.mono) draw.insert(draw.begin() + 1, "--mono");
        std::vector<std::string> anchor = gs_flags;
        anchor.insert(anchor.end(), {std::string("-sDEVICE=") + side.anchor, "-r360",
                                     "-sOutputFile=" + workspace + "/gs-%d.png", ps});
        double p = 0, g = 0;
        std::string why;
        if (!measure(draw, anchor, 1, &p, &g, &why)) {
          grey = failed(grey, why);
          return all();
        }
        preview_ms.push_back(p);
        gs_ms.push_back(g);
        if (pages == 1) {
          const auto [file, zlib] = file_and_zlib_sizes(first_picture);
          kind.size_ratio = zlib > 0 ? file / zlib : 0;
        }
        if (pages == 30 && !side.mono && !page.colour && usable_cpus() >= 2) {
          double p2 = 0, g2 = 0;
          if (!measure(draw, anchor, 2, &p2, &g2, &why)) {
            grey = failed(grey, why);
            return all();
          }
          (void)p2;
          (void)g2;
          kind.two_core_ratio = p2 / g2;  // whole documents; the page cost dominates
        }
      }
      for (std::size_t d = 1; d < std::size(kDocuments); ++d) {
        const double further = kDocuments[d] - 1;
        const double p = (preview_ms[d] - preview_ms[0]) / further;
        const double g = (gs_ms[d] - gs_ms[0]) / further;
        const double ratio = g > 0 ? p / g : 0;
        if (ratio >= kind.ratio) {
          kind.ratio = ratio;
          kind.preview_page_ms = p;
          kind.gs_page_ms = g;
        }
      }
      // A letter page at 360 dpi: 3060 by 3960 pixels, 1, 3 or 1/8 bytes each.
      const std::size_t pixels = std::size_t{3060} * 3960;
      const std::size_t raster = side.mono ? pixels / 8 : pixels * (page.colour ? 3 : 1);
      const double touch_ms = raster_touch_ms(raster);
      kind.touch_ratio = touch_ms > 0 ? kind.preview_page_ms / touch_ms : 0;
      side.kinds->push_back(kind);
    }
  }

  double worst = 0, med = 0;
  std::string list;
  auto fill = [&](Row& row, const std::vector<Kind>& kinds, double Kind::*field, double goal,
                  const std::string& anchor) {
    row.measured = worst_text(kinds, field, &worst, &med);
    row.anchor = anchor;
    row.ratio = fixed(med, 2);
    row.met = goal > 0 ? yes_no(worst <= goal) : "-";
  };
  fill(grey, grey_kinds, &Kind::ratio, 0.1, "1.00 (gs pnggray, the same further page)");
  fill(mono, mono_kinds, &Kind::ratio, 0.5, "1.00 (gs pngmono, the same further page)");
  fill(colour, colour_kinds, &Kind::ratio, 0.1, "1.00 (gs png16m, the same further page)");
  fill(two, grey_kinds, &Kind::two_core_ratio, 0, "1.00 (gs pnggray, the same 30 pages)");
  if (usable_cpus() < 2) two.met = "n/a (1 usable core)";
  std::vector<Kind> drawn = grey_kinds;
  drawn.insert(drawn.end(), colour_kinds.begin(), colour_kinds.end());
  fill(touch, drawn, &Kind::touch_ratio, 3.0,
       "1.00 (a memset of a fresh raster of the page's size, page faults included)");
  std::vector<Kind> files = drawn;
  for (Kind k : mono_kinds) {
    k.name += " (--mono)";
    files.push_back(k);
  }
  fill(size, files, &Kind::size_ratio, 1.1, "1.00 (zlib level 1, the same rows)");
  for (const auto* kinds : {&grey_kinds, &mono_kinds, &colour_kinds}) {
    for (const Kind& k : *kinds) {
      list += std::string(list.empty() ? "" : "; ") + k.name +
              (kinds == &mono_kinds ? " (--mono)" : "") + " " + fixed(k.preview_page_ms, 1) +
              " ms against " + fixed(k.gs_page_ms, 1) + " ms";
    }
  }
  add_note(
      "preview per further page: each of the benchmark's pages repeated into PostScript "
      "documents of 1, 10 and 30 pages, made into streams by eps9high 240x216 (colour pages "
      "by epsonc 240x72), drawn by kestravo-preview --page letter --dpi 360 (grey, and "
      "--mono) and, alternating, by gs -r360 -sPAPERSIZE=letter with pnggray, pngmono or "
      "png16m from the same document; medians of " +
      std::to_string(kPairs) +
      " runs a side on 1 core (CPU time) and, for the 30-page grey documents, on 2 "
      "cores (wall time). A further page is (N pages - 1 page) / (N - 1), the worse of "
      "N = 10 and 30. Per further page, preview against Ghostscript: " +
      list +
      ". The raster touch is the median of 7 memsets of a fresh raster of the page's size "
      "(mapped anew each time, its page faults counted) in the benchmark's own process; "
      "the file sizes are of the 1-page documents' pictures.");
  return all();
}

}  // namespace kestravo::bench
