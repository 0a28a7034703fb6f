// The page maker, as a module of its own (kestravo-page.so): the preview's
// renderer and page writers, with zlib and the rest they need, loaded by the
// printer module the first time a printer gets a page (printer/network/page_maker.h),
// so that the program does not load them at every start.
#include "printer/network/page_maker.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/unique_fd.h"
#include "preview/page_document.h"

namespace kestravo {

namespace {

preview::PageFormat format_of(PageKind kind) {
  switch (kind) {
    case PageKind::kPdf:
      return preview::PageFormat::kPdf;
    case PageKind::kPwgRaster:
      return preview::PageFormat::kPwgRaster;
    case PageKind::kAppleRaster:
      return preview::PageFormat::kAppleRaster;
  }
  return preview::PageFormat::kPdf;
}

bool make_page_document(std::string_view printout, const PagePlan& plan, std::string* document,
                        std::string* why) {
  // The document is written to a file in memory, then read back whole: it
  // exists in full before any of it is sent.
  const UniqueFd fd(::memfd_create("kestravo-page", MFD_CLOEXEC));
  if (!fd) {
    *why = std::string("no memory file: ") + std::strerror(errno);
    return false;
  }
  preview::PageSetup setup;
  setup.format = format_of(plan.kind);
  setup.width_in = plan.sheet.width_in;
  setup.height_in = plan.sheet.height_in;
  setup.dpi = plan.dpi;
  setup.mono = plan.mono;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(printout.data()),
                                            printout.size());
  if (std::string problem = preview::write_page_document(bytes, setup, fd.get());
      !problem.empty()) {
    *why = std::move(problem);
    return false;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    *why = std::string("the page cannot be read back: ") + std::strerror(errno);
    return false;
  }
  document->resize(static_cast<std::size_t>(status.st_size));
  std::size_t at = 0;
  while (at < document->size()) {
    const ssize_t got =
        ::pread(fd.get(), document->data() + at, document->size() - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *why = std::string("the page cannot be read back: ") +
             (got < 0 ? std::strerror(errno) : "it ended early");
      return false;
    }
    at += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace
}  // namespace kestravo

// The module's one entry point, by its C name (kPageMakerEntry).
extern "C" __attribute__((visibility("default"))) bool kestravo_make_page(
    std::string_view printout, const kestravo::PagePlan& plan, std::string* document,
    std::string* why) {
  return kestravo::make_page_document(printout, plan, document, why);
}
