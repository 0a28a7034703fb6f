// kestravo-preview --show as built, drawing the large flag in a terminal: on
// a pseudo-terminal whose answers to the tool's queries the test gives, each
// way of drawing decoded back into a picture (the kitty image's pixels, the
// sixels through sixel2png, the iTerm2 file through ImageMagick, the symbols
// through libvterm's cells), and in a real xterm taking sixels, seen in a
// screenshot of its window. In every picture the flag must stand with its 13
// stripes and the canton top left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "program_run.h"
#include "screens.h"
#include "session_checks.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

extern char** environ;

namespace kestravo::e2e {
namespace {

using namespace std::chrono_literals;

#ifdef KESTRAVO_PREVIEW_BINARY
constexpr const char* kPreview = KESTRAVO_PREVIEW_BINARY;
#else
constexpr const char* kPreview = nullptr;
#endif

// The terminal of the table: 240 columns of 10x20 pixels, so that the
// symbols have some 5 half-cells a stripe.
constexpr int kColumns = 240;
constexpr int kRows = 60;
constexpr int kCellWidth = 10;
constexpr int kCellHeight = 20;

// A grey picture, 0 black to 255 white.
struct Grey {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
};

Grey read_png_grey(const std::string& path) {
  Grey grey;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return grey;
  image.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  png_color background{255, 255, 255};
  if (!png_image_finish_read(&image, &background, pixels.data(), 0, nullptr)) return grey;
  grey.width = static_cast<int>(image.width);
  grey.height = static_cast<int>(image.height);
  grey.pixels = std::move(pixels);
  return grey;
}

// What the flag in a picture looks like: its stripes counted down a column
// in the fly, and how dark the canton's corner is beside the fly's.
struct FlagShape {
  int stripes = 0;
  double canton_dark = 0;  // share of dark pixels top left
  double fly_dark = 0;     // the same rows on the right
  bool found = false;
};

FlagShape flag_shape(const Grey& picture) {
  FlagShape shape;
  auto dark = [&](int x, int y) { return picture.at(x, y) < 128; };
  // The flag: the rows and columns that are dark in a tenth of their pixels.
  int top = -1;
  int bottom = -1;
  int left = -1;
  int right = -1;
  for (int y = 0; y < picture.height; ++y) {
    int count = 0;
    for (int x = 0; x < picture.width; ++x) count += dark(x, y) ? 1 : 0;
    if (count * 10 >= picture.width / 4) {
      if (top < 0) top = y;
      bottom = y;
    }
  }
  for (int x = 0; x < picture.width; ++x) {
    int count = 0;
    for (int y = 0; y < picture.height; ++y) count += dark(x, y) ? 1 : 0;
    if (count * 10 >= picture.height / 4) {
      if (left < 0) left = x;
      right = x;
    }
  }
  if (top < 0 || left < 0 || bottom - top < 13 || right - left < 20) return shape;
  shape.found = true;
  // Down a column at 80% of the width: the dark and light runs, a run
  // changing only past a margin so that the edges' greys count once.
  const int column = left + (right - left) * 4 / 5;
  bool in_dark = true;
  int runs = 1;
  for (int y = top; y <= bottom; ++y) {
    const int value = picture.at(column, y);
    if (in_dark && value > 170) {
      in_dark = false;
      ++runs;
    } else if (!in_dark && value < 85) {
      in_dark = true;
      ++runs;
    }
  }
  shape.stripes = runs;
  auto share = [&](int x0, int x1, int y0, int y1) {
    int count = 0;
    int all = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        count += dark(x, y) ? 1 : 0;
        ++all;
      }
    }
    return all > 0 ? static_cast<double>(count) / all : 0.0;
  };
  const int w = right - left;
  const int h = bottom - top;
  shape.canton_dark = share(left + w / 20, left + w / 4, top + h / 20, top + h * 2 / 5);
  shape.fly_dark = share(left + w * 3 / 5, right - w / 20, top + h / 20, top + h * 2 / 5);
  return shape;
}

void expect_flag(const Grey& picture) {
  ASSERT_GT(picture.width, 0) << "no picture decoded";
  const FlagShape shape = flag_shape(picture);
  ASSERT_TRUE(shape.found) << "no flag in a picture of " << picture.width << "x" << picture.height;
  EXPECT_EQ(shape.stripes, 13);
  EXPECT_GT(shape.canton_dark, 0.75) << "the canton is not top left";
  EXPECT_LT(shape.fly_dark, 0.75);
  EXPECT_GT(shape.fly_dark, 0.3);
}

// --- Decoding what the tool wrote. ---

std::string base64_decode(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::string key_of(std::string_view keys, std::string_view name) {
  for (std::size_t at = 0; at < keys.size();) {
    const std::size_t end = std::min(keys.find(',', at), keys.size());
    const std::string_view pair = keys.substr(at, end - at);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

// The kitty image: chunks ESC _ G keys ; base64 ESC \, the first one with
// the format (f=32 RGBA, f=24 RGB) and size (s, v).
Grey decode_kitty(const std::string& out) {
  Grey grey;
  std::string payload;
  std::string format;
  int width = 0;
  int height = 0;
  for (std::size_t at = out.find("\x1b_G"); at != std::string::npos;
       at = out.find("\x1b_G", at + 3)) {
    const std::size_t end = out.find("\x1b\\", at);
    if (end == std::string::npos) break;
    const std::string body = out.substr(at + 3, end - at - 3);
    const std::size_t semicolon = body.find(';');
    const std::string keys = body.substr(0, semicolon);
    if (key_of(keys, "a") == "q") continue;  // the tool's own query
    if (!key_of(keys, "f").empty()) {
      format = key_of(keys, "f");
      width = std::atoi(key_of(keys, "s").c_str());
      height = std::atoi(key_of(keys, "v").c_str());
      EXPECT_EQ(key_of(keys, "o"), "") << "a compressed image";
    }
    // Each chunk is base64 of its own, padded at its end.
    if (semicolon != std::string::npos) payload += base64_decode(body.substr(semicolon + 1));
  }
  const std::string& pixels = payload;
  const int channels = format == "32" ? 4 : 3;
  if (width <= 0 || height <= 0 ||
      pixels.size() != static_cast<std::size_t>(width) * height * channels) {
    ADD_FAILURE() << "kitty image f=" << format << " " << width << "x" << height << " with "
                  << pixels.size() << " bytes";
    return grey;
  }
  grey.width = width;
  grey.height = height;
  for (std::size_t i = 0; i < pixels.size(); i += static_cast<std::size_t>(channels)) {
    const auto r = static_cast<unsigned char>(pixels[i]);
    const auto g = static_cast<unsigned char>(pixels[i + 1]);
    const auto b = static_cast<unsigned char>(pixels[i + 2]);
    grey.pixels.push_back(static_cast<std::uint8_t>((r * 299 + g * 587 + b * 114) / 1000));
  }
  return grey;
}

bool have_command(const std::string& name) {
  const std::string command = "command -v " + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Runs a command line of the test's own making (paths in a private folder).
bool run_shell(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// The sixel stream alone (ESC P ... ESC \), decoded by sixel2png.
Grey decode_sixel(const std::string& out, const test_support::TempFolder& folder) {
  const std::size_t start = out.find("\x1bP");
  const std::size_t end = out.find("\x1b\\", start);
  if (start == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no sixel stream";
    return {};
  }
  const std::string six = folder.write_file("picture.six", out.substr(start, end + 2 - start));
  const std::string png = folder.path() + "/sixel.png";
  EXPECT_TRUE(run_shell("sixel2png -i '" + six + "' -o '" + png + "'"));
  return read_png_grey(png);
}

// The iTerm2 file: ESC ] 1337 ; File = args : base64 BEL, a picture file
// that ImageMagick reads.
Grey decode_iterm2(const std::string& out, const test_support::TempFolder& folder) {
  const std::size_t start = out.find("\x1b]1337;File=");
  const std::size_t colon = out.find(':', start);
  const std::size_t end = out.find_first_of("\a\x1b", colon);
  if (start == std::string::npos || colon == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no iTerm2 image";
    return {};
  }
  EXPECT_NE(out.substr(start, colon - start).find("inline=1"), std::string::npos);
  const std::string file =
      folder.write_file("picture.img", base64_decode(out.substr(colon + 1, end - colon - 1)));
  const std::string png = folder.path() + "/iterm2.png";
  EXPECT_TRUE(run_shell("convert '" + file + "' '" + png + "'"));
  return read_png_grey(png);
}

// How much of each half of a cell (top, bottom) a block symbol inks in the
// foreground colour; false for a symbol not known here.
bool coverage(std::uint32_t symbol, double* top, double* bottom) {
  if (symbol == ' ' || symbol == 0) {
    *top = *bottom = 0;
  } else if (symbol == 0x2580) {
    *top = 1;
    *bottom = 0;
  } else if (symbol >= 0x2581 && symbol <= 0x2588) {  // the lower eighths
    const double n = symbol - 0x2580;
    *bottom = std::min(1.0, n / 4);
    *top = std::max(0.0, (n - 4) / 4);
  } else if (symbol >= 0x2589 && symbol <= 0x258f) {  // the left eighths
    *top = *bottom = (8.0 - (symbol - 0x2588)) / 8;
  } else if (symbol == 0x2590) {
    *top = *bottom = 0.5;
  } else if (symbol >= 0x2591 && symbol <= 0x2593) {
    *top = *bottom = (symbol - 0x2590) / 4.0;
  } else if (symbol == 0x2594) {
    *top = 0.25;
    *bottom = 0;
  } else if (symbol == 0x2595) {
    *top = *bottom = 0.125;
  } else if (symbol >= 0x2596 && symbol <= 0x259f) {
    // The quadrants: upper left, upper right, lower left, lower right.
    static const int kQuadrants[10] = {0b0010, 0b0001, 0b1000, 0b1011, 0b1001,
                                       0b1110, 0b1101, 0b0100, 0b0110, 0b0111};
    const int q = kQuadrants[symbol - 0x2596];
    *top = ((q >> 3 & 1) + (q >> 2 & 1)) / 2.0;
    *bottom = ((q >> 1 & 1) + (q & 1)) / 2.0;
  } else {
    return false;
  }
  return true;
}

// The symbols through libvterm: every cell two pixels, its top and bottom
// halves in the colours its symbol shows there.
Grey decode_symbols(const std::string& out) {
  VTerm* vt = vterm_new(kRows, kColumns);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  // A terminal in black on white, as xterm starts.
  VTermColor black;
  VTermColor white;
  vterm_color_rgb(&black, 0, 0, 0);
  vterm_color_rgb(&white, 255, 255, 255);
  vterm_state_set_default_colors(vterm_obtain_state(vt), &black, &white);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt, out.data(), out.size());
  Grey grey;
  grey.width = kColumns;
  grey.height = 2 * kRows;
  grey.pixels.assign(static_cast<std::size_t>(grey.width) * grey.height, 255);
  auto luminance = [&](VTermColor colour) {
    vterm_screen_convert_color_to_rgb(screen, &colour);
    return (colour.rgb.red * 299 + colour.rgb.green * 587 + colour.rgb.blue * 114) / 1000.0;
  };
  for (int row = 0; row < kRows; ++row) {
    for (int col = 0; col < kColumns; ++col) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
      double top = 0;
      double bottom = 0;
      if (!coverage(cell.chars[0], &top, &bottom)) {
        ADD_FAILURE() << "symbol U+" << std::hex << cell.chars[0] << " at " << std::dec << row
                      << "," << col;
        vterm_free(vt);
        return {};
      }
      double fg = luminance(cell.fg);
      double bg = luminance(cell.bg);
      if (cell.attrs.reverse) std::swap(fg, bg);
      const std::size_t at = static_cast<std::size_t>(2 * row) * kColumns + col;
      grey.pixels[at] = static_cast<std::uint8_t>(fg * top + bg * (1 - top));
      grey.pixels[at + kColumns] = static_cast<std::uint8_t>(fg * bottom + bg * (1 - bottom));
    }
  }
  vterm_free(vt);
  return grey;
}

// --- The tool on a terminal that answers as the test says. ---

struct ShowRun {
  std::optional<int> status;  // the wait status
  std::string out;            // everything written to the terminal
  std::string err;
  termios after{};  // the terminal's mode once the tool ended
};

termios mode_of(int fd) {
  termios mode{};
  tcgetattr(fd, &mode);
  return mode;
}

// Runs kestravo-preview with `args` on a pseudo-terminal of kColumns x kRows;
// once the queries have come, writes `reply` (none: the terminal stays
// silent) and calls `on_query` with the tool and the terminal.
ShowRun show_on_terminal(const std::vector<std::string>& args, std::optional<std::string> reply,
                         const std::vector<std::string>& env,
                         const std::function<void(pid_t, int)>& on_query = {}) {
  ShowRun run;
  int master = -1;
  int slave = -1;
  winsize size{kRows, kColumns, kColumns * kCellWidth, kRows * kCellHeight};
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return run;
  }
  const UniqueFd master_fd(master);
  const UniqueFd slave_fd(slave);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  auto err_pipe = test_support::make_pipe();
  if (!err_pipe) return run;
  // A clean environment: none of the test's own terminal's variables.
  std::vector<std::string> variables = {"PATH=/usr/bin:/bin", "TERM=xterm"};
  for (const std::string& entry : env) {
    const std::string name = entry.substr(0, entry.find('='));
    std::erase_if(variables, [&](const std::string& v) { return v.starts_with(name + "="); });
    variables.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {kPreview};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kPreview, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  err_pipe->write.reset();
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    return run;
  }
  bool asked = false;
  bool err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  char buffer[65536];
  while (err_open && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{master, POLLIN, 0}, {err_pipe->read.get(), POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) run.out.append(buffer, static_cast<std::size_t>(n));
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = read(err_pipe->read.get(), buffer, sizeof buffer);
      if (n > 0) run.err.append(buffer, static_cast<std::size_t>(n));
      if (n <= 0) err_open = false;
    }
    if (!asked && run.out.find("\x1b[c") != std::string::npos) {
      asked = true;
      if (reply) {
        EXPECT_EQ(write(master, reply->data(), reply->size()), static_cast<ssize_t>(reply->size()));
      }
      if (on_query) on_query(pid, slave);
    }
  }
  if (err_open) kill(pid, SIGKILL);
  run.status = test_support::wait_for_exit(pid);
  // What is left on the terminal.
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1) break;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  run.after = mode_of(slave);
  return run;
}

bool cooked(const termios& mode) {
  return (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
}

class TerminalShow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kPreview == nullptr) GTEST_SKIP() << "kestravo-preview is not built";
    ASSERT_TRUE(folder_.ok());
    static const std::string printout = file_printout();
    ASSERT_FALSE(printout.empty()) << "the program printed nothing";
    printout_ = folder_.write_file("flag.prn", printout);
  }
  test_support::TempFolder folder_{"kestravo-e2e-show"};
  std::string printout_;
};

TEST_F(TerminalShow, EachWayOfDrawingShowsTheFlag) {
  const std::string kitty_ok = "\x1b_Gi=31;OK\x1b\\";
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    std::vector<std::string> env;
    const char* starts;  // what the picture begins with
    const char* needs;   // the command its decoding needs
  };
  const Case cases[] = {
      {"kitty: the graphics query answered", kitty_ok + "\x1b[?62;4;22c", {}, "\x1b_Ga=T", ""},
      {"sixel: listed in the DA1 reply", "\x1b[?62;4;22c", {}, "\x1bP", "sixel2png"},
      {"iTerm2: named by TERM_PROGRAM",
       "\x1b[?62;22c",
       {"TERM_PROGRAM=iTerm.app"},
       "\x1b]1337;File=",
       "convert"},
      {"symbols: a terminal without pictures", "\x1b[?62;22c", {"TERM=xterm-256color"}, "", ""},
      {"symbols: a terminal that does not answer", std::nullopt, {"KITTY_WINDOW_ID=1"}, "", ""},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.needs != '\0' && !have_command(c.needs)) {
      skipped += std::string(c.name) + ": " + c.needs + " is not installed; ";
      continue;
    }
    const ShowRun run = show_on_terminal({"--show", printout_}, c.reply, c.env);
    ASSERT_TRUE(run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.err;
    EXPECT_TRUE(cooked(run.after)) << "the terminal's mode is not given back";
    // The queries first, then the picture alone.
    const std::string queries =
        "\x1b"
        "7\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\\x1b[c";
    ASSERT_TRUE(run.out.starts_with(queries));
    // After the answers, the cursor back and what a terminal without the
    // kitty query showed of it wiped, then the picture alone.
    ASSERT_EQ(run.out.substr(queries.size(), 5),
              "\x1b"
              "8\x1b[K");
    const std::string picture = run.out.substr(queries.size() + 5);
    if (*c.starts != '\0') {
      EXPECT_TRUE(picture.starts_with(c.starts)) << picture.substr(0, 40);
    }
    const std::string_view name = c.name;
    Grey decoded;
    if (name.starts_with("kitty")) decoded = decode_kitty(picture);
    if (name.starts_with("sixel")) decoded = decode_sixel(picture, folder_);
    if (name.starts_with("iTerm2")) decoded = decode_iterm2(picture, folder_);
    if (name.starts_with("symbols")) {
      EXPECT_EQ(picture.find("\x1b_G"), std::string::npos);
      EXPECT_EQ(picture.find("\x1bP"), std::string::npos);
      decoded = decode_symbols(picture);
    }
    expect_flag(decoded);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Standard output on a pipe: nothing is drawn, and the tool says why.
TEST_F(TerminalShow, APipeGetsNothingAndAnError) {
  const CommandResult result = run_without_terminal(kPreview, {"--show", printout_});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "kestravo-preview: --show: standard output is not a terminal; nothing drawn\n");
}

// Ended by a signal while it waits for the terminal's answers, the tool has
// given the terminal its own mode back.
TEST_F(TerminalShow, ASignalWhileWaitingForTheAnswersGivesTheModeBack) {
  bool quiet_while_waiting = false;
  const ShowRun run =
      show_on_terminal({"--show", printout_}, std::nullopt, {}, [&](pid_t pid, int slave) {
        quiet_while_waiting = (mode_of(slave).c_lflag & ECHO) == 0;
        kill(pid, SIGTERM);
      });
  EXPECT_TRUE(quiet_while_waiting) << "the query was not made in a mode without echo";
  ASSERT_TRUE(run.status);
  EXPECT_TRUE(WIFSIGNALED(*run.status) && WTERMSIG(*run.status) == SIGTERM) << *run.status;
  EXPECT_TRUE(cooked(run.after)) << "the terminal's mode is not given back";
}

// A real xterm taking sixels (as a VT340), under a virtual X server: the
// window's screenshot shows the flag.
TEST_F(TerminalShow, XtermDrawsTheFlagInSixels) {
  for (const char* command : {"xvfb-run", "xterm", "import", "bash"}) {
    if (!have_command(command)) GTEST_SKIP() << command << " is not installed";
  }
  const std::string dir = folder_.path();
  ASSERT_EQ(mkfifo((dir + "/drawn").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir + "/release").c_str(), 0600), 0);
  // In the xterm: the tool, the cursor hidden, then a DA1 round trip so that
  // xterm has taken every byte before the window is photographed.
  folder_.write_file("in_xterm.sh",
                     "\"$1\" --show \"$2\" 2>\"$3/err.txt\"\n"
                     "echo $? > \"$3/status\"\n"
                     "printf '\\033[?25l'\n"
                     "stty raw -echo; printf '\\033[c'; read -r -s -d c reply; stty sane\n"
                     "echo \"$WINDOWID\" > \"$3/drawn\"\n"
                     "read x < \"$3/release\"\n");
  folder_.write_file("x_session.sh",
                     "xterm -ti vt340 -geometry 120x50+0+0 -l -lf \"$1/xterm.log\" "
                     "-e bash \"$1/in_xterm.sh\" \"$2\" \"$3\" \"$1\" &\n"
                     "read window < \"$1/drawn\"\n"
                     "import -window \"$window\" \"$1/shot.png\"\n"
                     "echo done > \"$1/release\"\n"
                     "wait\n");
  // A display number of this test's own to start looking from, so that two
  // runs side by side do not both take the first free one.
  const std::string display = std::to_string(100 + getpid() % 5000);
  std::vector<std::string> args = {"xvfb-run", "-a",
                                   "-n",       display,
                                   "-s",       "-screen 0 1024x768x24",
                                   "sh",       dir + "/x_session.sh",
                                   dir,        kPreview,
                                   printout_};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  ASSERT_EQ(posix_spawnp(&pid, "xvfb-run", nullptr, &attributes, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attributes);
  if (!test_support::ended_within(pid, 60s)) kill(-pid, SIGKILL);
  const auto status = test_support::wait_for_exit(pid);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::ifstream status_file(dir + "/status");
  int tool_status = -1;
  status_file >> tool_status;
  std::ifstream err_file(dir + "/err.txt");
  EXPECT_EQ(tool_status, 0) << std::string(std::istreambuf_iterator<char>(err_file), {});
  // What xterm got (its log): the queries, then sixels.
  std::ifstream log_file(dir + "/xterm.log", std::ios::binary);
  const std::string log(std::istreambuf_iterator<char>(log_file), {});
  const std::size_t da1 = log.find("\x1b[c");
  ASSERT_NE(da1, std::string::npos) << "xterm logged no query";
  EXPECT_EQ(log.find("\x1bP", da1), da1 + 3 + 5) << "not sixels after the queries";
  expect_flag(read_png_grey(dir + "/shot.png"));
}

}  // namespace
}  // namespace kestravo::e2e

namespace kestravo::e2e {
namespace {

// make run without a printer (scripts/run-kestravo on a build folder): after
// the program ends, the printout is written as a PNG and drawn in the
// terminal below what the program left there, before the two lines that say
// where the files went.
TEST(MakeRun, DrawsThePrintoutInTheTerminalAfterTheProgram) {
  if (kPreview == nullptr) GTEST_SKIP() << "kestravo-preview is not built";
  for (const char* node : {"/dev/usb/lp0", "/dev/usb/lp1"}) {
    struct stat st {};
    if (stat(node, &st) == 0) GTEST_SKIP() << node << " is a printer: make run prints to it";
  }
  ProgramRun run(kBinary);
  // A build folder of the built binaries.
  const std::string build = run.folder() + "/build";
  ASSERT_EQ(mkdir(build.c_str(), 0700), 0);
  ASSERT_EQ(symlink(kBinary, (build + "/kestravo").c_str()), 0);
  ASSERT_EQ(symlink(kPreview, (build + "/kestravo-preview").c_str()), 0);
  ProgramRun::Start how;
  how.argv = {"/bin/sh", std::string(KESTRAVO_SOURCE_DIR) + "/scripts/run-kestravo", build};
  how.env = {{"KESTRAVO_PRINTER", ""}};
  ASSERT_NO_FATAL_FAILURE(answer_large_flag(run, "", how));
  PtyDriver& d = run.driver();
  const auto status = d.wait_exit(30s);
  ASSERT_TRUE(status) << d.dump();
  EXPECT_EQ(*status, exited_with(0)) << d.dump() << run.driver().stderr_text();
  struct stat picture {};
  ASSERT_EQ(stat((build + "/printout.png").c_str(), &picture), 0) << "no PNG written";
  EXPECT_GT(picture.st_size, 0);
  // In the output: the program's last screen, then the tool's queries and the
  // picture, then the two lines.
  const std::string& log = d.output_log();
  const std::size_t queries = log.find("\x1b_Gi=31");
  const std::size_t lines = log.find("No printer was found, so the printout went to");
  ASSERT_NE(queries, std::string::npos) << "nothing drawn";
  ASSERT_NE(lines, std::string::npos);
  EXPECT_LT(queries, lines);
  EXPECT_NE(log.rfind(kLargeFlagPrompt, queries), std::string::npos)
      << "the picture is not after the program's screens";
  // libvterm answers DA1 and knows no pictures: symbols, a flag's worth of
  // rows of them right above the two lines.
  int line_row = 0;
  for (int row = 1; row <= d.rows(); ++row) {
    if (d.row_text(row).starts_with("No printer was found")) line_row = row;
  }
  ASSERT_GT(line_row, 10) << d.dump();
  int symbol_rows = 0;
  int below_picture = line_row - 1;
  while (below_picture > 1 && d.row_is_blank(below_picture)) --below_picture;  // the paper's foot
  for (int row = below_picture; row >= 1; --row) {
    bool symbols = false;
    for (int col = 1; col <= d.cols(); ++col) {
      const std::string cell = d.cell(row, col);
      // U+2580 to U+259F, the block elements: E2 96 80 to E2 96 9F.
      if (cell.size() == 3 && cell[0] == '\xe2' && cell[1] == '\x96') symbols = true;
    }
    if (!symbols) break;
    ++symbol_rows;
  }
  EXPECT_GE(symbol_rows, 10) << d.dump();
  EXPECT_NE(d.screen_text().find("Its picture is "), std::string::npos) << d.dump();
  // A terminal that does not know the kitty query shows none of it.
  EXPECT_EQ(d.screen_text().find("Gi=31"), std::string::npos) << d.dump();
}

}  // namespace
}  // namespace kestravo::e2e
