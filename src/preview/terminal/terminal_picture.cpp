/*
 * Turns a rendered frame into the bytes that draw it in a terminal. ShowCollector takes the frame
 * row by row and averages it down to a smaller RGB picture, which picture_for_terminal() passes
 * through a libchafa canvas. Both size their work with canvas_for(), so they need the same
 * geometry for the gathered pixels to suit the canvas. The collector needs begin(), then row() for
 * each frame row, then end(), which writes out a last partial block.
 */
#include "preview/terminal/terminal_picture.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "preview/terminal/chafa_library.h"

namespace kestravo::preview {
namespace {

// A cell's pixels when the terminal does not say: the usual 1:2 cell.
constexpr int kCellWidth = 10;
constexpr int kCellHeight = 20;

// The environment as the terminal database takes it: a NULL-ended array.
class EnvironmentArray {
 public:
  // The strings are copied because the array hands out writable pointers, and the pointers are
  // taken once that copy is complete. They point into strings_, so a copied EnvironmentArray would
  // still refer to the first one's strings.
  explicit EnvironmentArray(const std::vector<std::string>& environment) : strings_(environment) {
    for (std::string& entry : strings_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  gchar** get() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<gchar*> pointers_;
};

std::string variable(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    // The '=' must follow at once, so TERM is not found in TERM_PROGRAM=x; the size test keeps
    // that index within the entry. NAME= and a missing name both give an empty string.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return {};
}

struct TermInfoDeleter {
  void operator()(ChafaTermInfo* info) const { chafa_api().chafa_term_info_unref(info); }
};
using TermInfo = std::unique_ptr<ChafaTermInfo, TermInfoDeleter>;

TermInfo detect(const std::vector<std::string>& environment) {
  EnvironmentArray envp(environment);
  return TermInfo(
      chafa_api().chafa_term_db_detect(chafa_api().chafa_term_db_get_default(), envp.get()));
}

// The sequences of `protocol` added from a terminal known to have them, for a
// terminal that said it has them but that the database does not know.
void supplement(ChafaTermInfo* info, Protocol protocol) {
  const char* term = protocol == Protocol::kKitty ? "TERM=xterm-kitty" : "TERM=mlterm";
  // kIterm2 needs nothing added: choose_protocol() picks it only when the database already has the
  // sequence for this environment.
  if (protocol == Protocol::kSymbols || protocol == Protocol::kIterm2) return;
  TermInfo known = detect({term});
  chafa_api().chafa_term_info_supplement(info, known.get());
}

// Used for symbols alone. COLORTERM wins over TERM; 256 colours need both the name and the
// sequence, so TERM=xterm-256color without COLORTERM gives INDEXED_256 if the database has the
// sequence, and otherwise falls to 16 colours or plain foreground and background.
ChafaCanvasMode colours_of(const std::vector<std::string>& environment, ChafaTermInfo* info) {
  const std::string colorterm = variable(environment, "COLORTERM");
  if (colorterm == "truecolor" || colorterm == "24bit") return CHAFA_CANVAS_MODE_TRUECOLOR;
  const std::string term = variable(environment, "TERM");
  if (term.find("256color") != std::string::npos &&
      chafa_api().chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_SET_COLOR_FGBG_256)) {
    return CHAFA_CANVAS_MODE_INDEXED_256;
  }
  if (chafa_api().chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_SET_COLOR_FGBG_16)) {
    return CHAFA_CANVAS_MODE_INDEXED_16;
  }
  return CHAFA_CANVAS_MODE_FGBG;
}

}  // namespace

std::string_view protocol_name(Protocol protocol) {
  switch (protocol) {
    case Protocol::kKitty:
      return "kitty";
    case Protocol::kIterm2:
      return "iterm2";
    case Protocol::kSixel:
      return "sixel";
    case Protocol::kSymbols:
      break;
  }
  return "symbols";
}

TerminalGeometry terminal_geometry(int fd) {
  TerminalGeometry geometry;
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return geometry;
  geometry.columns = size.ws_col;
  geometry.rows = size.ws_row;
  // At least one pixel a cell, so that the divisions cannot give 0; 808 pixels over 80 columns
  // give 10. Otherwise the cell stays 0 and canvas_for() puts in its own size.
  if (size.ws_xpixel >= size.ws_col && size.ws_ypixel >= size.ws_row) {
    geometry.cell_width = size.ws_xpixel / size.ws_col;
    geometry.cell_height = size.ws_ypixel / size.ws_row;
  }
  return geometry;
}

Protocol choose_protocol(const TerminalAnswers& answers,
                         const std::vector<std::string>& environment) {
  // Kitty's OK counts even when the DA1 reply never came, so this test stands before the one for
  // answered.
  if (answers.kitty) return Protocol::kKitty;
  if (!answers.answered) return Protocol::kSymbols;
  const TermInfo info = detect(environment);
  if (chafa_api().chafa_term_info_have_seq(info.get(), CHAFA_TERM_SEQ_BEGIN_ITERM2_IMAGE)) {
    return Protocol::kIterm2;
  }
  if (answers.sixel) return Protocol::kSixel;
  return Protocol::kSymbols;
}

// The full width is used and the rows follow from the aspect: 80 columns of 10x20 cells and an
// aspect of 1.294 give 80 * 10 * 1.294 / 20 = 51.8, so 52 rows. terminal.rows is not consulted, so
// the canvas may be taller than the screen.
Canvas canvas_for(double aspect, const TerminalGeometry& terminal) {
  Canvas canvas;
  canvas.columns = std::max(1, terminal.columns);
  canvas.cell_width = terminal.cell_width > 0 ? terminal.cell_width : kCellWidth;
  canvas.cell_height = terminal.cell_height > 0 ? terminal.cell_height : kCellHeight;
  const double rows = canvas.columns * canvas.cell_width * aspect / canvas.cell_height;
  canvas.rows = std::max(1, static_cast<int>(std::lround(rows)));
  return canvas;
}

bool ShowCollector::begin(std::size_t /*index*/, const Frame& frame) {
  source_width_ = frame.width;
  colour_ = frame.colour;
  picture_.aspect = frame.width > 0 && frame.y_dpi > 0
                        ? (static_cast<double>(frame.height) / frame.y_dpi) /
                              (static_cast<double>(frame.width) / frame.x_dpi)
                        : 1.0;
  const Canvas canvas = canvas_for(picture_.aspect, terminal_);
  // Division rounds down, so a large frame is not reduced below the canvas: 3060 pixels for 800
  // give a factor of 3 and a width of 1020. A frame smaller than the canvas keeps factor 1.
  factor_x_ = std::max(1, frame.width / (canvas.columns * canvas.cell_width));
  factor_y_ = std::max(1, frame.height / (canvas.rows * canvas.cell_height));
  picture_.width = std::max(1, frame.width / factor_x_);
  picture_.height = 0;
  picture_.rgb.clear();
  picture_.rgb.reserve(static_cast<std::size_t>(picture_.width) * 3 *
                       static_cast<std::size_t>(frame.height / factor_y_ + 1));
  sums_.assign(static_cast<std::size_t>(picture_.width) * 3, 0);
  rows_in_sum_ = 0;
  return true;
}

bool ShowCollector::row(const std::uint8_t* pixels) {
  const int channels = colour_ ? 3 : 1;
  // Columns past the last whole block are left out: 3061 pixels at factor 3 give 1020 blocks and
  // drop one. A grey byte is added to all three channels.
  for (int x = 0; x < picture_.width * factor_x_; ++x) {
    const std::size_t out = static_cast<std::size_t>(x / factor_x_) * 3;
    const std::uint8_t* in = pixels + static_cast<std::size_t>(x) * channels;
    for (int c = 0; c < 3; ++c) sums_[out + c] += in[colour_ ? c : 0];
  }
  if (++rows_in_sum_ == factor_y_) flush_rows();
  return true;
}

void ShowCollector::flush_rows() {
  // Counts the rows really summed, as the last block may be short. Adding half rounds to nearest:
  // a 3x3 block summing to 1004 gives (1004 + 4) / 9 = 112, where plain division gives 111.
  const std::uint32_t block = static_cast<std::uint32_t>(factor_x_ * rows_in_sum_);
  for (std::uint32_t& sum : sums_) {
    picture_.rgb.push_back(static_cast<std::uint8_t>((sum + block / 2) / block));
    sum = 0;
  }
  ++picture_.height;
  rows_in_sum_ = 0;
}

bool ShowCollector::end() {
  if (rows_in_sum_ > 0) flush_rows();
  return true;
}

std::string picture_for_terminal(const ShownPicture& picture, Protocol protocol,
                                 const TerminalGeometry& terminal,
                                 const std::vector<std::string>& environment) {
  const ChafaApi& chafa = chafa_api();
  const TermInfo info = detect(environment);
  supplement(info.get(), protocol);
  const Canvas canvas = canvas_for(picture.aspect, terminal);

  ChafaSymbolMap* symbols = chafa.chafa_symbol_map_new();
  chafa.chafa_symbol_map_add_by_tags(
      symbols, static_cast<ChafaSymbolTags>(CHAFA_SYMBOL_TAG_SPACE | CHAFA_SYMBOL_TAG_SOLID |
                                            CHAFA_SYMBOL_TAG_BLOCK | CHAFA_SYMBOL_TAG_HALF |
                                            CHAFA_SYMBOL_TAG_QUAD));
  ChafaCanvasConfig* config = chafa.chafa_canvas_config_new();
  chafa.chafa_canvas_config_set_geometry(config, canvas.columns, canvas.rows);
  chafa.chafa_canvas_config_set_cell_geometry(config, canvas.cell_width, canvas.cell_height);
  chafa.chafa_canvas_config_set_symbol_map(config, symbols);
  ChafaPixelMode mode = CHAFA_PIXEL_MODE_SYMBOLS;
  switch (protocol) {
    case Protocol::kKitty:
      mode = CHAFA_PIXEL_MODE_KITTY;
      break;
    case Protocol::kIterm2:
      mode = CHAFA_PIXEL_MODE_ITERM2;
      break;
    case Protocol::kSixel:
      mode = CHAFA_PIXEL_MODE_SIXELS;
      break;
    case Protocol::kSymbols:
      break;
  }
  chafa.chafa_canvas_config_set_pixel_mode(config, mode);
  chafa.chafa_canvas_config_set_canvas_mode(config, mode == CHAFA_PIXEL_MODE_SYMBOLS
                                                        ? colours_of(environment, info.get())
                                                        : CHAFA_CANVAS_MODE_TRUECOLOR);
  ChafaCanvas* canvas_object = chafa.chafa_canvas_new(config);
  chafa.chafa_canvas_draw_all_pixels(canvas_object, CHAFA_PIXEL_RGB8, picture.rgb.data(),
                                     picture.width, picture.height, picture.width * 3);
  GString* printed = chafa.chafa_canvas_print(canvas_object, info.get());
  // Copied by length before the GString goes; TRUE frees its characters too.
  std::string bytes(printed->str, printed->len);
  chafa.g_string_free(printed, TRUE);
  chafa.chafa_canvas_unref(canvas_object);
  chafa.chafa_canvas_config_unref(config);
  chafa.chafa_symbol_map_unref(symbols);
  // The colours back to the terminal's own, and the cursor below the picture.
  if (mode == CHAFA_PIXEL_MODE_SYMBOLS) bytes += "\x1b[0m";
  bytes += "\n";
  return bytes;
}

}  // namespace kestravo::preview
