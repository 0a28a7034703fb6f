#include "preview/page_document.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "preview/escp_interpreter.h"
#include "preview/page_render.h"
#include "preview/pdf_output.h"
#include "preview/sheet_pages.h"
#include "preview/stream_input.h"

namespace kestravo::preview {
namespace {

constexpr int kMaxDpi = 1440;
constexpr double kLargestSheetIn = 200;  // a PDF page's largest side

// The document's file, on a descriptor of its own so that the caller's
// stays open.
class OutStream {
 public:
  explicit OutStream(int fd) {
    const int own = ::dup(fd);
    if (own < 0) return;
    file_ = ::fdopen(own, "wb");
    if (file_ == nullptr) ::close(own);
  }
  ~OutStream() {
    if (file_ != nullptr) std::fclose(file_);
  }
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;
  std::FILE* get() const { return file_; }
  // Flushes and closes it; the error, if any.
  std::string close() {
    if (file_ == nullptr) return {};
    int error = 0;
    if (std::fflush(file_) != 0 || std::ferror(file_)) error = errno;
    if (std::fclose(file_) != 0 && error == 0) error = errno;
    file_ = nullptr;
    return error != 0 ? std::strerror(error) : std::string();
  }

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace

std::string write_page_document(std::span<const std::uint8_t> printout, const PageSetup& setup,
                                int out_fd) {
  if (!(setup.width_in > 0 && setup.width_in <= kLargestSheetIn && setup.height_in > 0 &&
        setup.height_in <= kLargestSheetIn)) {
    return "the sheet must be from 0 to 200 inches each way";
  }
  if (setup.dpi < 72 || setup.dpi > kMaxDpi || setup.dpi % 72 != 0) {
    return "the page's resolution must be a multiple of 72 dpi up to 1440, not " +
           std::to_string(setup.dpi);
  }
  if (setup.max_pages < 1) return "the page limit must be at least 1";
  if (setup.format != PageFormat::kPdf) return "this page format is not made yet";
  const Sheet sheet{setup.width_in, setup.height_in};
  const std::string_view bytes(reinterpret_cast<const char*>(printout.data()), printout.size());
  const InterpretOptions options{.max_forms = static_cast<std::size_t>(setup.max_pages) + 1,
                                 .form_length = form_length_of(sheet)};
  Printout summary;
  {
    StreamInput input(bytes);
    summary = interpret(input, nullptr, options);
  }
  RenderSettings settings;
  settings.dpi = setup.dpi;
  settings.paper = Paper::kLetter;
  settings.max_pages = setup.max_pages;
  settings.paper_width_in = setup.width_in;
  const Layout layout = lay_out(summary, settings);
  if (!layout.problem.empty()) return layout.problem;
  if (layout.pages_cut) {
    return "the printout has " + std::to_string(layout.pages_in_all) + " pages, more than " +
           std::to_string(setup.max_pages);
  }

  OutStream out(out_fd);
  if (out.get() == nullptr) return std::string("cannot write the document: ") + std::strerror(errno);
  PdfDocument pdf(out.get());
  PdfPages pages(pdf);
  SheetWriter writer(pages, sheet, false, setup.mono);
  BandRenderer renderer(layout, settings, writer);
  {
    StreamInput input(bytes);
    interpret(input, &renderer, options);
  }
  std::string problem = renderer.finish() ? pdf.finish() : writer.problem();
  if (problem.empty()) problem = out.close();
  if (!problem.empty()) return "cannot write the document: " + problem;
  return {};
}

}  // namespace kestravo::preview
