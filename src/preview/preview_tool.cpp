#include "preview/preview_tool.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "preview/escp_interpreter.h"
#include "preview/page_render.h"
#include "preview/png_output.h"

namespace kestravo::preview {
namespace {

constexpr std::string_view kProgram = "kestravo-preview";
constexpr int kMaxDpi = 1440;
// Rows drawn at a time while a picture is written.
constexpr int kBandRows = 64;

constexpr std::string_view kUsage =
    "Usage: kestravo-preview [OPTIONS] PRINTOUT [OUT.png]\n"
    "Draws what a 9-pin ESC/P printer prints from the bytes in PRINTOUT, as a PNG\n"
    "picture of the paper (8.5 inches wide, its left edge where the print head\n"
    "starts a line). OUT.png defaults to PRINTOUT with the extension .png.\n"
    "\n"
    "Options:\n"
    "  --dpi N         picture resolution, a multiple of 72 up to 1440 (default 360)\n"
    "  --grid[=DPI]    one pixel per dot position instead of round dots: DPI across\n"
    "                  (a divisor of 720; default the coarsest that holds every dot,\n"
    "                  e.g. 60 for ESC K images, 120 for ESC L), 72 down (216 when a\n"
    "                  dot lies between pin rows)\n"
    "  --page strip    one picture of the continuous paper, cropped to what was\n"
    "                  printed plus 1/4 inch (the default)\n"
    "  --page letter   11-inch pages, written as OUT-1.png, OUT-2.png, ...; a dot\n"
    "                  on a cut is split between the two pages\n"
    "  --strict        a command that is not drawn is an error, not a warning\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 written, 1 PRINTOUT unreadable or OUT.png unwritable, 2 usage\n"
    "error, or under --strict a command that is not drawn.\n";

struct Options {
  RenderSettings render;
  bool dpi_given = false;
  bool strict = false;
  bool help = false;
  std::vector<std::string> files;
};

std::optional<int> parse_number(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns the problem, or nothing when the command line is sound.
std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& options) {
  bool only_files = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_files || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      options.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    const auto equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    std::optional<std::string> value;
    if (equals != std::string::npos) value = arg.substr(equals + 1);
    auto take_value = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (name == "--help") {
      options.help = true;
    } else if (name == "--strict") {
      options.strict = true;
    } else if (name == "--dpi") {
      const auto text = take_value();
      if (!text) return "--dpi needs a value";
      const auto dpi = parse_number(*text);
      if (!dpi || *dpi <= 0 || *dpi % 72 != 0 || *dpi > kMaxDpi) {
        return "--dpi must be a multiple of 72 from 72 to " + std::to_string(kMaxDpi) + ", not " +
               *text;
      }
      options.render.dpi = *dpi;
      options.dpi_given = true;
    } else if (name == "--grid") {
      options.render.grid = true;
      if (value) {
        const auto dpi = parse_number(*value);
        if (!dpi || *dpi <= 0 || kXStepsPerInch % *dpi != 0) {
          return "--grid must be a divisor of 720 (60, 72, 80, 90, 120, 144, 240, ...), not " +
                 *value;
        }
        options.render.grid_x_dpi = *dpi;
      }
    } else if (name == "--page") {
      const auto text = take_value();
      if (text == "letter") {
        options.render.paper = Paper::letter;
      } else if (text == "strip") {
        options.render.paper = Paper::strip;
      } else {
        return "--page must be letter or strip";
      }
    } else {
      return "unknown option " + arg;
    }
  }
  if (options.help) return std::nullopt;
  if (options.dpi_given && options.render.grid) return "--dpi and --grid do not go together";
  if (options.files.empty()) return "no PRINTOUT given";
  if (options.files.size() > 2) return "too many files: " + options.files[2];
  return std::nullopt;
}

std::optional<std::string> read_file(const std::string& path, std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::string(std::strerror(errno));
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) return std::string(std::strerror(error));
  return std::nullopt;
}

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot <= name_start) return {};
  return path.substr(dot);
}

}  // namespace

std::string default_picture_path(const std::string& printout_path) {
  const std::string_view extension = extension_of(printout_path);
  std::string picture = printout_path.substr(0, printout_path.size() - extension.size()) + ".png";
  if (picture == printout_path) picture += ".png";
  return picture;
}

std::string page_picture_path(const std::string& picture_path, int page) {
  std::string base = picture_path;
  if (extension_of(base) == ".png") base.resize(base.size() - 4);
  return base + "-" + std::to_string(page) + ".png";
}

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
  const std::string& printout_path = options.files[0];
  const std::string picture_path =
      options.files.size() > 1 ? options.files[1] : default_picture_path(printout_path);

  std::string stream;
  if (auto problem = read_file(printout_path, stream)) {
    err << kProgram << ": cannot read " << printout_path << ": " << *problem << "\n";
    return kExitFileProblem;
  }
  const Printout printout = interpret_stream(stream, {.strict = options.strict});
  if (printout.failed) {
    err << kProgram << ": " << printout_path << ": " << printout.error << " (--strict)\n";
    return kExitUsage;
  }
  for (const std::string& warning : printout.warnings) {
    err << kProgram << ": " << printout_path << ": " << warning << "\n";
  }

  const PageRenderer renderer(printout, options.render);
  for (const std::string& warning : renderer.warnings()) {
    err << kProgram << ": " << warning << "\n";
  }
  if (!renderer.problem().empty()) {
    err << kProgram << ": cannot draw " << printout_path << ": " << renderer.problem() << "\n";
    return kExitFileProblem;
  }
  const auto& frames = renderer.frames();
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const Frame& frame = frames[f];
    const std::string path = options.render.paper == Paper::letter
                                 ? page_picture_path(picture_path, static_cast<int>(f) + 1)
                                 : picture_path;
    std::vector<std::uint8_t> band(static_cast<std::size_t>(frame.width) * kBandRows);
    int band_start = -kBandRows;
    auto rows = [&](int row, std::uint8_t* pixels) {
      if (row >= band_start + kBandRows) {
        band_start = row;
        renderer.render_rows(f, band_start, std::min(kBandRows, frame.height - band_start),
                             band.data());
      }
      const auto offset = static_cast<std::size_t>(row - band_start) * frame.width;
      std::copy_n(band.data() + offset, frame.width, pixels);
    };
    const std::string problem =
        write_gray_png(path, {frame.width, frame.height, frame.x_dpi, frame.y_dpi}, rows);
    if (!problem.empty()) {
      err << kProgram << ": cannot write " << path << ": " << problem << "\n";
      return kExitFileProblem;
    }
  }
  return kExitWritten;
}

}  // namespace kestravo::preview
