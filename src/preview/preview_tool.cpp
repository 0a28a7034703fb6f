/*
 * Turns a command line into a drawn printout: parse_options fills Options, then run_preview_tool
 * reads the printout twice through one seekable descriptor. The first reading gathers the summary
 * and warnings from which lay_out fixes the frames; the second replays the stream through a
 * BandRenderer, which feeds a terminal collector, PNG files or a PDF. Both readings need the same
 * interpret options and a start at offset 0, because the second draws into the layout made from
 * the first. The --strict refusal and the check against overwriting the printout come before any
 * output file is opened.
 */
#include "preview/preview_tool.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "base/numbers.h"
#include "base/unique_fd.h"
#include "preview/output/atomic_file.h"
#include "preview/output/pdf_output.h"
#include "preview/output/png_output.h"
#include "preview/output/sheet_pages.h"
#include "preview/render/escp_interpreter.h"
#include "preview/render/page_render.h"
#include "preview/spooled_input.h"
#include "preview/terminal/terminal_show.h"

namespace kestravo::preview {
namespace {

constexpr std::string_view kProgram = "kestravo-preview";
constexpr int kMinDpi = 60;
constexpr int kMaxDpi = 1440;
constexpr int kMostPages = 100000;

constexpr std::string_view kUsage =
    "Usage: kestravo-preview [OPTIONS] PRINTOUT [OUT.png | OUT.pdf]\n"
    "       kestravo-preview --show [OPTIONS] PRINTOUT\n"
    "Draws what a 9-pin ESC/P printer prints from the bytes in PRINTOUT, as a PNG\n"
    "picture of the paper (as wide as the paper, its left edge where the print\n"
    "head starts a line), or as a PDF document of one page a sheet at true size\n"
    "when OUT ends in .pdf. OUT defaults to PRINTOUT with the extension .png. The\n"
    "picture is grey, or RGB when the printout prints in colour (ESC r).\n"
    "PRINTOUT may be - (standard input) or a pipe.\n"
    "\n"
    "Options:\n"
    "  --dpi N         picture resolution, 60 to 1440 (default 360)\n"
    "  --grid[=DPI]    one pixel per dot position instead of round dots: DPI across\n"
    "                  (a divisor of 720; default the coarsest that holds every dot,\n"
    "                  e.g. 60 for ESC K images, 120 for ESC L), 72 down (216 when a\n"
    "                  dot lies between pin rows)\n"
    "  --paper letter  the paper: letter, 8.5 by 11 inches (the default)\n"
    "  --paper a4      A4, 210 by 297 mm\n"
    "  --page strip    one picture of the continuous paper, cropped to what was\n"
    "                  printed plus 1/4 inch (the default for PNG); in a PDF, one\n"
    "                  page as long as that\n"
    "  --page letter   one picture a page (the paper's length, or the form length\n"
    "                  ESC C sets), written as OUT-1.png, OUT-2.png, ...; a dot on\n"
    "                  a cut is split between the two pages; in a PDF (where it is\n"
    "                  the default), one page a sheet of the paper\n"
    "  --max-pages N   with --page letter, write at most N pages (default 100)\n"
    "  --mono          black and white, 1 bit a pixel: ink where the grey picture\n"
    "                  (of a colour printout, its luma) is at least half dark\n"
    "  --strict        any warning is an error: nothing is written\n"
    "  --show          draw the picture in this terminal, to its width, instead of\n"
    "                  writing a PNG: kitty or iTerm2 images or sixels where the\n"
    "                  terminal has them, else Unicode symbols in its colours\n"
    "  --help          this text\n"
    "  --version       the version\n"
    "\n"
    "Warnings go to standard error, one line for each kind with its count.\n"
    "\n"
    "Exit status: 0 written; 1 PRINTOUT unreadable, OUT unwritable or the\n"
    "printout itself, or more pages than --max-pages (the first N are written);\n"
    "2 usage error, or a warning under --strict.\n";

struct Options {
  RenderSettings render;
  Sheet sheet = kLetterSheet;
  // Tells an explicit --page strip from the default, so that a PDF changes to one page a sheet
  // only when the user chose nothing.
  bool page_given = false;
  // Kept apart from render.dpi because --dpi 360 equals the default, yet must still conflict with
  // --grid and still override the terminal's own resolution under --show.
  bool dpi_given = false;
  bool strict = false;
  bool mono = false;
  bool help = false;
  bool version = false;
  bool show = false;
  std::vector<std::string> files;
};

// The codes start at 256, above every character value, so none can be mistaken for the ':' or '?'
// that getopt_long returns for errors.
enum OptionCode {
  kDpi = 256,
  kGrid,
  kPage,
  kPaper,
  kMaxPages,
  kStrict,
  kMono,
  kHelp,
  kShow,
  kVersion
};

// Returns the problem, or nothing when the command line is sound.
std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& options) {
  static const option kLongOptions[] = {
      {"dpi", required_argument, nullptr, kDpi},
      {"grid", optional_argument, nullptr, kGrid},
      {"page", required_argument, nullptr, kPage},
      {"paper", required_argument, nullptr, kPaper},
      {"max-pages", required_argument, nullptr, kMaxPages},
      {"strict", no_argument, nullptr, kStrict},
      {"mono", no_argument, nullptr, kMono},
      {"help", no_argument, nullptr, kHelp},
      {"show", no_argument, nullptr, kShow},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long wants a writable, null-terminated argv with the program name first. The strings
  // are all in storage before their pointers are taken, since a later insertion could move them
  // and leave argv dangling.
  std::vector<std::string> storage = {std::string(kProgram)};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());
  optind = 0;  // a fresh scan each call
  opterr = 0;  // the messages are ours
  while (true) {
    // No short options exist; the leading colon makes a missing value come back as ':' instead of
    // '?', so it gets a message of its own.
    const int code = getopt_long(argc, argv.data(), ":", kLongOptions, nullptr);
    if (code == -1) break;
    const std::string value = optarg != nullptr ? optarg : "";
    switch (code) {
      case kHelp:
        options.help = true;
        break;
      case kStrict:
        options.strict = true;
        break;
      case kShow:
        options.show = true;
        break;
      case kVersion:
        options.version = true;
        break;
      case kMono:
        options.mono = true;
        break;
      case kDpi: {
        const auto dpi = parse_positive_integer(value);
        if (!dpi || *dpi < kMinDpi || *dpi > kMaxDpi) {
          return "--dpi must be a number from " + std::to_string(kMinDpi) + " to " +
                 std::to_string(kMaxDpi) + ", not " + value;
        }
        options.render.dpi = *dpi;
        options.dpi_given = true;
        break;
      }
      case kGrid:
        options.render.grid = true;
        // Tests optarg, not value, because a bare --grid has a null optarg and leaves the
        // resolution to be chosen later. An optional value must be joined with '=': in "--grid
        // 120" the 120 is taken as a file name.
        if (optarg != nullptr) {
          const auto dpi = parse_positive_integer(value);
          // The DPI must divide the horizontal steps evenly, so that a grid pixel covers a whole
          // number of them: 80 leaves 720 % 80 = 0 and passes, 100 leaves 20 and is refused.
          if (!dpi || *dpi <= 0 || kXStepsPerInch % *dpi != 0) {
            return "--grid must be a divisor of 720 (60, 72, 80, 90, 120, 144, 240, ...), not " +
                   value;
          }
          options.render.grid_x_dpi = *dpi;
        }
        break;
      case kPaper:
        if (value == "letter") {
          options.sheet = kLetterSheet;
        } else if (value == "a4" || value == "A4") {
          options.sheet = kA4Sheet;
        } else {
          return "--paper must be letter or a4";
        }
        break;
      case kPage:
        options.page_given = true;
        if (value == "letter") {
          options.render.paper = Paper::kLetter;
        } else if (value == "strip") {
          options.render.paper = Paper::kStrip;
        } else {
          return "--page must be letter or strip";
        }
        break;
      case kMaxPages: {
        const auto pages = parse_positive_integer(value);
        if (!pages || *pages < 1 || *pages > kMostPages) {
          return "--max-pages must be a number from 1 to " + std::to_string(kMostPages) + ", not " +
                 value;
        }
        options.render.max_pages = *pages;
        break;
      }
      case ':': {
        std::string name = argv[static_cast<std::size_t>(optind - 1)];
        return name.substr(0, name.find('=')) + " needs a value";
      }
      default: {
        std::string name = optind > 0 ? argv[static_cast<std::size_t>(optind - 1)] : "";
        if (optopt != 0) name = std::string("-") + static_cast<char>(optopt);
        return "unknown option " + name;
      }
    }
  }
  // Read from argv and not from args: getopt_long may reorder the pointers to put file names after
  // the options, so "job.prn --strict" normally works as well as the other order.
  for (int i = optind; i < argc; ++i) options.files.push_back(argv[static_cast<std::size_t>(i)]);
  // Help and version skip the checks below and so need no PRINTOUT. A bad option value is still
  // reported, since the loop above has already returned for it.
  if (options.help || options.version) return std::nullopt;
  if (options.dpi_given && options.render.grid) return "--dpi and --grid do not go together";
  if (options.files.empty()) return "no PRINTOUT given";
  if (options.files.size() > 2) return "too many files: " + options.files[2];
  if (options.show && options.files.size() > 1) return "--show writes no file: " + options.files[1];
  if (options.show && options.render.paper == Paper::kLetter) {
    return "--show draws the strip; --page letter does not go with it";
  }
  // The default name is derived from PRINTOUT, and "-" gives nothing useful to derive it from.
  // With --show no file is written, so "-" alone is enough there.
  if (!options.show && options.files.size() == 1 && options.files[0] == "-") {
    return "reading standard input (-), give OUT.png";
  }
  return std::nullopt;
}

// Gives the extension with its dot, as a view into path that is valid only as long as the caller's
// string. A dot in a directory name or at the start of the file name does not count: "a.b/job" and
// "out/.png" both give nothing, "out/job.prn" gives ".prn".
std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot <= name_start) return {};
  return path.substr(dot);
}

bool is_pdf_path(std::string_view path) {
  const std::string_view extension = extension_of(path);
  // Only these two spellings select a PDF; any other extension, or none, leads to PNG output.
  return extension.size() == 4 && (extension == ".pdf" || extension == ".PDF");
}

// Hands the rows to PNG files, one a frame; in black and white the rows come
// packed (RenderSettings::mono), as the file takes them.
class PictureWriter : public FrameWriter {
 public:
  // `path_of` names frame i's file.
  PictureWriter(std::function<std::string(std::size_t)> path_of, bool mono)
      : path_of_(std::move(path_of)), mono_(mono) {}
  bool begin(std::size_t index, const Frame& frame) override {
    // Stored before the open, so that path() names the right file even when opening it is what
    // fails.
    path_ = path_of_(index);
    PngPicture picture{frame.width, frame.height, frame.x_dpi, frame.y_dpi, frame.colour};
    if (mono_) {
      // Colour has to be cleared along with setting the depth, even for a colour printout:
      // PngFile::open refuses a 1-bit picture that is marked as colour. A mono row is then (width
      // + 7) / 8 bytes, 213 for 1700 pixels.
      picture.colour = false;
      picture.bit_depth = 1;
    }
    return check(png_.open(path_, picture));
  }
  bool row(const std::uint8_t* pixels) override { return check(png_.write_row(pixels)); }
  // Lets the renderer draw straight into the PNG segment buffer; write_row skips its copy when it
  // gets this same pointer back. The pointer holds for one row only, as write_row advances and may
  // change segments, and it is null once all rows are written.
  std::uint8_t* row_space() override { return png_.row_space(); }
  bool end() override { return check(png_.finish()); }
  // Where and why the writing failed; empty when it did not.
  const std::string& problem() const { return problem_; }
  const std::string& path() const { return path_; }

 private:
  // Turns the message convention of PngFile (empty means success) into the bool that FrameWriter
  // returns, keeping the message for problem(). A later success does not clear it.
  bool check(const std::string& problem) {
    if (problem.empty()) return true;
    problem_ = problem;
    return false;
  }
  std::function<std::string(std::size_t)> path_of_;
  bool mono_;
  std::string path_;
  std::string problem_;
  PngFile png_;
};

std::string plural(std::int64_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

// Swaps the extension for .png: "job.prn" gives "job.png" and "job" gives "job.png". A printout
// already called "job.png" would map to itself, so it becomes "job.png.png" and the input is not
// the output.
std::string default_picture_path(const std::string& printout_path) {
  const std::string_view extension = extension_of(printout_path);
  std::string picture = printout_path.substr(0, printout_path.size() - extension.size()) + ".png";
  if (picture == printout_path) picture += ".png";
  return picture;
}

std::string page_picture_path(const std::string& picture_path, int page) {
  std::string base = picture_path;
  // Only an exact ".png" is taken off, 4 characters, before the number goes in: "out.png" with
  // page 2 gives "out-2.png", while "out.gif" gives "out.gif-2.png".
  if (extension_of(base) == ".png") base.resize(base.size() - 4);
  return base + "-" + std::to_string(page) + ".png";
}

// Messages go to err and only the help and version texts to out. Each failure returns at once with
// its exit status, so the order of the steps decides which problem is reported when there are
// several.
int run_preview_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  if (auto problem = parse_options(args, options)) {
    err << kProgram << ": " << *problem << "\n"
        << "Try '" << kProgram << " --help'.\n";
    return kExitUsage;
  }
  if (options.help) {
    out << kUsage;
    return kExitWritten;
  }
  if (options.version) {
    out << kProgram << " " KESTRAVO_VERSION "\n"
        << "Free software under the MIT License.\n"
        << "There is NO WARRANTY, to the extent permitted by law.\n";
    return kExitWritten;
  }
  std::optional<TerminalShow> show;
  if (options.show) {
    show.emplace();
    if (const std::string problem = show->open(); !problem.empty()) {
      err << kProgram << ": --show: " << problem << "\n";
      return kExitFileProblem;
    }
    // The terminal's resolution fills in only when the user gave neither --dpi nor --grid. It has
    // to be set before lay_out, which sizes the frames from these settings.
    if (!options.dpi_given && !options.render.grid) options.render.dpi = show->dpi();
  }
  const std::string& printout_path = options.files[0];
  const std::string picture_path =
      options.files.size() > 1 ? options.files[1] : default_picture_path(printout_path);
  const bool pdf = is_pdf_path(picture_path);
  // A PDF is one page a sheet unless the strip is asked for.
  if (pdf && !options.page_given) options.render.paper = Paper::kLetter;
  options.render.paper_width_in = options.sheet.width_in;

  auto cannot_read = [&](const std::string& why) {
    err << kProgram << ": cannot read " << printout_path << ": " << why << "\n";
    return kExitFileProblem;
  };
  // Two readings need a descriptor that can be rewound, which a pipe is not, hence the seekable
  // form of the input. Its source stat is kept for the comparison with the output files below.
  SeekableInput seekable = open_seekable_input(printout_path);
  if (!seekable.problem.empty()) return cannot_read(seekable.problem);
  const UniqueFd fd = std::move(seekable.fd);
  const struct stat printout_stat = seekable.source;

  // First reading: the summary and the warnings.
  const int forced_step = options.render.grid && options.render.grid_x_dpi > 0
                              ? kXStepsPerInch / options.render.grid_x_dpi
                              : 0;
  // Counts for lay_out against the step of a forced grid: --grid=120 gives 720 / 120 = 6. Without
  // a forced grid the step of 1 is a placeholder, and the counter is not passed to interpret at
  // all.
  OffGridCounter off_grid(forced_step > 0 ? forced_step : 1);
  // Shared by every interpret call here. Options that differed between the readings could make the
  // second one produce dots that the layout has no place for.
  const InterpretOptions interpret_options{
      .max_forms = static_cast<std::size_t>(options.render.max_pages) + 1,
      .form_length = form_length_of(options.sheet)};
  Printout summary;
  {
    StreamInput input(fd.get());
    summary = interpret(input, forced_step > 0 ? &off_grid : nullptr, interpret_options);
  }
  for (const std::string& warning : summary.warnings) {
    err << kProgram << ": " << printout_path << ": " << warning << "\n";
  }
  if (!summary.read_error.empty()) return cannot_read(summary.read_error);
  const Layout layout = lay_out(summary, options.render, off_grid.count());
  for (const std::string& warning : layout.warnings) {
    err << kProgram << ": " << printout_path << ": " << warning << "\n";
  }
  const std::size_t warnings = summary.warnings.size() + layout.warnings.size();
  // Tested only after all warnings are printed, so the user sees what --strict objected to, and
  // before any output is opened. The status is the one for usage errors, not for file problems.
  if (options.strict && warnings > 0) {
    err << kProgram << ": " << printout_path
        << ": --strict: " << plural(static_cast<std::int64_t>(warnings), "warning")
        << "; no picture written\n";
    return kExitUsage;
  }
  if (!layout.problem.empty()) {
    err << kProgram << ": cannot draw " << printout_path << ": " << layout.problem << "\n";
    return kExitFileProblem;
  }

  if (show) {
    if (layout.frames.empty()) return kExitWritten;  // nothing to draw
    // The first reading left the descriptor at its end; without the rewind the second would find
    // nothing to draw.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return cannot_read(std::strerror(errno));
    if (const std::string problem = show->check(layout.frames[0]); !problem.empty()) {
      err << kProgram << ": --show: " << problem << "\n";
      return kExitFileProblem;
    }
    BandRenderer renderer(layout, options.render, show->collector());
    StreamInput input(fd.get());
    const Printout again = interpret(input, &renderer, interpret_options);
    if (!again.read_error.empty()) return cannot_read(again.read_error);
    renderer.finish();
    if (const std::string problem = show->draw(); !problem.empty()) {
      err << kProgram << ": --show: " << problem << "\n";
      return kExitFileProblem;
    }
    return kExitWritten;
  }

  // The pictures' names, made as each is needed (a long printout's pages
  // would hold memory for nothing), all checked before the drawing.
  auto path_of = [&](std::size_t f) {
    return options.render.paper == Paper::kLetter && !pdf
               ? page_picture_path(picture_path, static_cast<int>(f) + 1)
               : picture_path;
  };
  for (std::size_t f = 0; f < (pdf ? std::size_t{1} : layout.frames.size()); ++f) {
    const std::string path = path_of(f);
    struct stat st {};
    // Device and inode are compared, not names, so another spelling, a symbolic link or a hard
    // link to the printout is caught too. An output that does not exist yet fails stat and passes.
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == printout_stat.st_dev &&
        st.st_ino == printout_stat.st_ino) {
      err << kProgram << ": cannot write " << path << ": it is the printout itself\n";
      return kExitFileProblem;
    }
  }

  // Second reading: the drawing, band by band.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return cannot_read(std::strerror(errno));
  // The drawing into a writer: false when the writer stopped it (it says
  // why), or the printout could not be read again (read_error says why).
  std::string read_error;
  // A copy, so that the packed rows are asked for in the drawing alone and the settings the layout
  // was made from stay as they were.
  RenderSettings drawing = options.render;
  drawing.mono = options.mono;  // black and white rows, packed as the files take them
  auto draw = [&](FrameWriter& writer) {
    BandRenderer renderer(layout, drawing, writer);
    StreamInput input(fd.get());
    read_error = interpret(input, &renderer, interpret_options).read_error;
    // A failed reading skips finish() and also gives false, while the writer has no problem to
    // tell. Callers therefore look at read_error before they ask the writer. The descriptor is not
    // rewound here, so one rewind serves one call.
    return read_error.empty() && renderer.finish();
  };
  auto cannot_write = [&](const std::string& path, const std::string& why) {
    err << kProgram << ": cannot write " << path << ": " << why << "\n";
    return kExitFileProblem;
  };
  if (pdf) {
    // Each object below writes into the one before it, so the file must be declared first in order
    // to be destroyed last.
    AtomicFile file;
    if (std::string problem = file.open(picture_path); !problem.empty()) {
      return cannot_write(picture_path, problem);
    }
    PdfDocument document(file.out());
    PdfPages pages(document);
    SheetWriter writer(pages, options.sheet, options.render.paper == Paper::kStrip, options.mono,
                       options.mono);
    const bool drawn = draw(writer);
    if (!read_error.empty()) return cannot_read(read_error);
    // The document is completed before the file, since its closing bytes still go through
    // file.out(). After a failure file.finish() is not called.
    std::string problem = drawn ? document.finish() : writer.problem();
    if (problem.empty()) problem = file.finish();
    if (!problem.empty()) return cannot_write(picture_path, problem);
  } else {
    PictureWriter writer(path_of, options.mono);
    const bool drawn = draw(writer);
    if (!read_error.empty()) return cannot_read(read_error);
    if (!drawn) return cannot_write(writer.path(), writer.problem());
  }
  // The pages up to the limit are complete by now, but the status still reports a problem so that
  // a script notices the rest: with 250 pages and the default limit, 100 are written.
  if (layout.pages_cut) {
    err << kProgram << ": " << printout_path << ": stopped after "
        << plural(options.render.max_pages, "page") << " (--max-pages); the printout has "
        << layout.pages_in_all << "\n";
    return kExitFileProblem;
  }
  return kExitWritten;
}

}  // namespace kestravo::preview
