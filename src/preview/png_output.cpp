#include "preview/png_output.h"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kestravo::preview {
namespace {

// What the guarded body needs; plain data, so that a longjmp out of libpng
// skips no destructor.
struct WriteJob {
  png_structp png;
  png_infop info;
  const PngPicture* picture;
  const RowSource* rows;
  std::uint8_t* row;
  char message[256];
};

void on_png_error(png_structp png, png_const_charp text) {
  auto* job = static_cast<WriteJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", text);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// The one place where libpng may longjmp: runs the writing calls and tells
// whether they all succeeded.
bool write_guarded(WriteJob& job) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  const PngPicture& p = *job.picture;
  png_set_IHDR(job.png, job.info, static_cast<png_uint_32>(p.width),
               static_cast<png_uint_32>(p.height), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(job.png, job.info, pixels_per_metre(p.x_dpi), pixels_per_metre(p.y_dpi),
               PNG_RESOLUTION_METER);
  // Mostly white paper with runs of ink: a fast setting compresses it well.
  png_set_compression_level(job.png, 3);
  png_set_filter(job.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP);
  png_write_info(job.png, job.info);
  for (int y = 0; y < p.height; ++y) {
    (*job.rows)(y, job.row);
    png_write_row(job.png, job.row);
  }
  png_write_end(job.png, job.info);
  return true;
}

}  // namespace

std::uint32_t pixels_per_metre(int dpi) {
  return static_cast<std::uint32_t>(std::lround(dpi / 0.0254));
}

std::string write_gray_png(const std::string& path, const PngPicture& picture,
                           const RowSource& rows) {
  if (picture.width <= 0 || picture.height <= 0) return "the picture is empty";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::strerror(errno);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(picture.width));
  WriteJob job{};
  job.picture = &picture;
  job.rows = &rows;
  job.row = row.data();
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, on_png_error, on_png_warning);
  job.info = job.png != nullptr ? png_create_info_struct(job.png) : nullptr;
  bool written = false;
  if (job.info != nullptr) {
    png_init_io(job.png, file);
    written = write_guarded(job);
  } else {
    std::snprintf(job.message, sizeof job.message, "out of memory");
  }
  png_destroy_write_struct(&job.png, &job.info);
  // A full disk may only show when the last bytes are flushed.
  const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
  const int flush_errno = errno;
  const bool closed = std::fclose(file) == 0;
  std::string error;
  if (!written) {
    error = job.message;
  } else if (!flushed || !closed) {
    error = std::strerror(flush_errno);
  }
  if (!error.empty()) std::remove(path.c_str());
  return error;
}

}  // namespace kestravo::preview
