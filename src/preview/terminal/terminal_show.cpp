/*
 * Carries one picture to the terminal on standard output. open() must succeed first, for it loads
 * libchafa and fills geometry_, from which dpi(), check(), the collector and draw() all work out
 * the same canvas width. The frame must then have gone through the collector, up to its end(),
 * before draw() turns it into bytes.
 */
#include "preview/terminal/terminal_show.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "preview/terminal/chafa_library.h"
#include "preview/terminal/terminal_probe.h"

extern char** environ;

namespace kestravo::preview {
namespace {

// The paper's width in inches.
constexpr double kPaperInches = 8.5;

}  // namespace

std::string TerminalShow::open() {
  if (isatty(STDOUT_FILENO) == 0) return "standard output is not a terminal; nothing drawn";
  std::string why;
  if (!load_chafa_library(&why)) return "libchafa cannot be loaded (" + why + ")";
  for (char** entry = environ; *entry != nullptr; ++entry) environment_.emplace_back(*entry);
  geometry_ = terminal_geometry(STDOUT_FILENO);
  collector_ = ShowCollector(geometry_);
  // The terminal itself, for its answers: standard output's, opened anew so
  // that a redirected standard input does not matter.
  const char* name = ttyname(STDOUT_FILENO);
  // When the terminal has no name or cannot be opened, the answers stay empty and symbols are
  // chosen; open() still succeeds.
  const UniqueFd terminal(name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1);
  const TerminalAnswers answers =
      terminal ? ask_terminal(terminal.get(), kAnswerBound) : TerminalAnswers{};
  protocol_ = choose_protocol(answers, environment_);
  return {};
}

int TerminalShow::dpi() const {
  // Only the canvas width matters here, so any aspect would do: 80 columns of 10 pixels want 800 /
  // 8.5 = 94.1, which gives 144.
  const Canvas canvas = canvas_for(1.0, geometry_);
  const double wanted = canvas.columns * canvas.cell_width / kPaperInches;
  int dpi = 72;
  while (dpi < 360 && dpi < wanted) dpi += 72;
  return dpi;
}

std::string TerminalShow::check(const Frame& frame) const {
  const double aspect = (static_cast<double>(frame.height) / frame.y_dpi) /
                        (static_cast<double>(frame.width) / frame.x_dpi);
  const Canvas canvas = canvas_for(aspect, geometry_);
  // At 80 columns of 10x20 cells the rows are 40 times the aspect, so an aspect of 25 gives 1000
  // and still passes.
  if (canvas.rows > kMostRows) {
    return "the picture would take " + std::to_string(canvas.rows) +
           " rows of the terminal, more than the " + std::to_string(kMostRows) +
           " drawn at most; write it as a PNG instead";
  }
  return {};
}

std::string TerminalShow::draw() {
  const std::string bytes =
      picture_for_terminal(collector_.picture(), protocol_, geometry_, environment_);
  if (!write_all(STDOUT_FILENO, bytes)) {
    return std::string("cannot write to the terminal: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace kestravo::preview
