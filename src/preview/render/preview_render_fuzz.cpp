// Fuzz target for the preview: any byte stream interpreted as a 9-pin ESC/P
// printout and drawn, band by band, the way the tool does it. Long streams
// (up to a megabyte, -max_len) must neither crash nor take memory out of
// proportion (-rss_limit_mb in fuzz/preview_render_fuzz.options).
//
// Input layout:
//   byte 0     bit 0: strict reading; bit 1: grid drawing; bit 2: letter
//              pages; bits 3-4: the ink resolution (72, 72, 61, 144 dpi);
//              bits 5-7: the grid's horizontal resolution (0 = coarsest that
//              fits, then 60, 72, 120, 144, 240, 360, 720 dpi)
//   byte 1     bit 0: the page limit less one (1 or 2 pages)
//   the rest   the stream
//
// Checked: a strict reading fails only with a reason, and a lenient one never
// fails; every pass lies within the head's travel; every picture has a size,
// and there is none only for a strip too long for one, with the reason; the
// pages stop at the limit and say so when there were more; the writer is
// given every frame in order, each begun, given exactly its height in rows of
// its width (the last byte of each is read, so a short row is a sanitizer
// report; a run of blank rows is white at both ends) and ended; a second reading
// hands the renderer the same passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "preview/render/escp_interpreter.h"
#include "preview/render/page_render.h"

namespace {

using namespace kestravo::preview;

void check(bool condition) {
  if (!condition) std::abort();
}

// Low resolutions: every picture row costs the fuzzer; one off the multiples
// of 72, whose rows and bytes fall between pixels.
constexpr int kInkDpi[] = {72, 72, 61, 144};
constexpr int kGridDpi[] = {0, 60, 72, 120, 144, 240, 360, 720};

class CheckedPasses : public DotSink {
 public:
  explicit CheckedPasses(DotSink* next) : next_(next) {}
  void strike(const HeadPass& pass) override {
    check(pass.columns > 0 && pass.pitch > 0 && pass.x0 >= 0);
    check(pass.x0 + std::int64_t{pass.columns - 1} * pass.pitch <= kHeadTravel);
    check(pass.colour >= 0 && pass.colour < kColours);
    ++passes_;
    if (next_ != nullptr) next_->strike(pass);
  }
  std::int64_t passes() const { return passes_; }

 private:
  DotSink* next_;
  std::int64_t passes_ = 0;
};

class CheckedWriter : public FrameWriter {
 public:
  explicit CheckedWriter(const Layout& layout) : layout_(layout) {}
  bool begin(std::size_t index, const Frame& frame) override {
    check(!open_ && index == next_ && index < layout_.frames.size());
    check(frame.width == layout_.frames[index].width && frame.height > 0);
    row_bytes_ = static_cast<std::size_t>(frame.width) * (frame.colour ? 3 : 1);
    rows_ = 0;
    open_ = true;
    return true;
  }
  bool row(const std::uint8_t* pixels) override {
    check(open_ && rows_ < layout_.frames[next_].height);
    sum_ += pixels[0] + pixels[row_bytes_ - 1];
    ++rows_;
    return true;
  }
  bool blank_rows(int count, const std::uint8_t* pixels) override {
    check(open_ && count > 0 && rows_ + count <= layout_.frames[next_].height);
    check(pixels[0] == 255 && pixels[row_bytes_ - 1] == 255);
    rows_ += count;
    return true;
  }
  bool end() override {
    check(open_ && rows_ == layout_.frames[next_].height);
    open_ = false;
    ++next_;
    return true;
  }
  std::size_t frames_done() const { return next_; }

 private:
  const Layout& layout_;
  std::size_t next_ = 0;
  std::size_t row_bytes_ = 0;
  int rows_ = 0;
  bool open_ = false;
  unsigned sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t setup = data[0];
  const int max_pages = (data[1] & 1) + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  RenderSettings settings;
  settings.grid = (setup & 2) != 0;
  settings.paper = (setup & 4) ? Paper::kLetter : Paper::kStrip;
  settings.dpi = kInkDpi[(setup >> 3) & 3];
  settings.grid_x_dpi = kGridDpi[setup >> 5];
  settings.max_pages = max_pages;
  const InterpretOptions options{.strict = (setup & 1) != 0,
                                 .max_forms = static_cast<std::size_t>(max_pages) + 1};

  const int step = settings.grid_x_dpi > 0 ? kXStepsPerInch / settings.grid_x_dpi : 1;
  OffGridCounter off_grid(step);
  CheckedPasses first_passes(&off_grid);
  StreamInput first(stream);
  const Printout printout = interpret(first, &first_passes, options);
  check(!printout.failed || ((setup & 1) && !printout.error.empty()));
  check(printout.failed == ((setup & 1) && !printout.warnings.empty()));
  check(!printout.forms.empty() && printout.forms.size() <= options.max_forms);

  const Layout layout = lay_out(printout, settings, off_grid.count());
  const auto& frames = layout.frames;
  // No picture only for a strip too long to be one, and then a reason.
  check(frames.empty() == !layout.problem.empty());
  if (frames.empty()) {
    check(settings.paper == Paper::kStrip);
    return 0;
  }
  check(frames.size() <= static_cast<std::size_t>(max_pages));
  check(layout.pages_cut == (layout.pages_in_all > max_pages));
  for (const Frame& frame : frames) {
    check(frame.width > 0 && frame.height > 0 && frame.x_dpi > 0 && frame.y_dpi > 0);
  }

  CheckedWriter writer(layout);
  BandRenderer renderer(layout, settings, writer);
  CheckedPasses second_passes(&renderer);
  StreamInput second(stream);
  interpret(second, &second_passes, options);
  check(second_passes.passes() == first_passes.passes());
  check(renderer.finish());
  check(writer.frames_done() == frames.size());
  return 0;
}
