// The terminal figures: bytes and write calls to the menu prompt, bytes per
// key, and the time to the prompt on a slow terminal, beside ncurses.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "processes.h"
#include "screens.h"

namespace kestravo::bench {
namespace {

using namespace std::chrono_literals;
using e2e::PtyDriver;

#ifndef KESTRAVO_NCURSES_ANCHOR_BINARY
#error "KESTRAVO_NCURSES_ANCHOR_BINARY must name the ncurses program of the terminal figures"
#endif
constexpr const char* kNcursesAnchor = KESTRAVO_NCURSES_ANCHOR_BINARY;
constexpr int kEchoedKeys = 6;
constexpr double kSlowTerminalBytesPerSecond = 960;  // 9600 baud

// The text alone is not enough: the screen can be complete while the cursor is still on its way or
// hidden, and bytes counted then would fall short.
bool at_menu_prompt(const PtyDriver& p) {
  return p.screen_text() == e2e::menu_screen() && p.cursor_row() == 17 && p.cursor_col() == 67 &&
         p.cursor_visible();
}

// One drawer of the two screens: the program, or the ncurses anchor.
struct TerminalFigures {
  long long bytes_to_menu = 0;
  long long write_calls = -1;  // -1: strace is not installed
  double bytes_per_key = 0;
  double slow_seconds = 0;
};

// From the start to the menu prompt: the title, one key, the description
// screen and the prompt.
bool title_key_menu(PtyDriver& d) {
  // The order matters: the key is sent only once the title stands, and the menu is looked for only
  // after the key was written.
  if (!e2e::wait_for_title(d) || !d.write(" ") || !d.wait_until(at_menu_prompt)) return false;
  d.pump(50ms);  // anything still on its way
  return true;
}

// Runs `argv` up to three times, each in a fresh session: plainly for the bytes and the echoed
// keys, under strace for the write calls, and read slowly for the time. Keeping them apart leaves
// strace out of the byte counts and the timing. An empty `strace` skips the second run. Any step
// that fails gives nullopt with the reason in `why`, and figures already taken are dropped.
std::optional<TerminalFigures> terminal_figures(const std::vector<std::string>& argv,
                                                const std::string& strace, std::string* why) {
  TerminalFigures figures;
  {
    Session session;
    if (!session.start(argv, why)) return std::nullopt;
    PtyDriver& d = session.driver();
    if (!title_key_menu(d)) {
      *why = "the menu prompt did not appear";
      return std::nullopt;
    }
    // The log holds everything received since the start, so its size here is the total up to the
    // prompt, before any answer is typed.
    figures.bytes_to_menu = static_cast<long long>(d.output_log().size());
    // Keys typed at the end of the prompt, each waited for on the screen.
    const std::size_t before_keys = d.output_log().size();
    for (int i = 0; i < kEchoedKeys; ++i) {
      const std::string key(1, static_cast<char>('a' + i));
      // Key i has to stand in column 67 + i with the cursor one further: "a" in 67 and the cursor
      // in 68, up to "f" in 72 and the cursor in 73. Waiting for each key keeps the echoes of
      // several from being drawn as one update, which would make a key look cheaper.
      if (!d.write(key) || !d.wait_until([&](const PtyDriver& p) {
            return p.cell(17, 67 + i) == key && p.cursor_col() == 68 + i;
          })) {
        *why = "a key was not echoed";
        return std::nullopt;
      }
    }
    d.pump(50ms);
    // Only bytes received after the prompt was complete are shared out: 30 bytes for the six keys
    // make 5 a key.
    figures.bytes_per_key = static_cast<double>(d.output_log().size() - before_keys) / kEchoedKeys;
    d.write("\r");
    d.wait_exit();
  }
  if (!strace.empty()) {
    Session session;
    const std::string log = session.folder() + "/trace.log";
    // Without -y the descriptor is printed as a bare number, which is the form the pattern below
    // looks for.
    std::vector<std::string> traced = {strace, "-f", "-qq", "-e", "trace=write,writev", "-o", log};
    traced.insert(traced.end(), argv.begin(), argv.end());
    if (!session.start(traced, why)) return std::nullopt;
    PtyDriver& d = session.driver();
    if (!title_key_menu(d)) {
      *why = "the menu prompt did not appear under strace";
      return std::nullopt;
    }
    d.pump(100ms);
    // The comma after the 1 keeps out descriptors such as 12, and the optional v takes in writev.
    const std::regex on_terminal(R"(^\d+\s+writev?\(1,)");
    std::istringstream lines(read_file(log).value_or(""));
    // Replaces the -1 that means not measured, so that from here on 0 is a real count.
    figures.write_calls = 0;
    // The log is read while the program still waits at the prompt, so that what it writes after
    // Enter is not counted.
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_search(line, on_terminal)) ++figures.write_calls;
    }
    d.write("\r");
    d.wait_exit();
  }
  {
    // A terminal that takes 960 bytes a second: the pty is read no faster.
    Session session;
    // Read before the start, so the program's own start-up is part of the time and of the byte
    // allowance.
    const auto t0 = Clock::now();
    if (!session.start(argv, why)) return std::nullopt;
    PtyDriver& d = session.driver();
    bool key_sent = false;
    for (;;) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      // The allowance is a total since the start, not a share for each turn: after 0.5 s it is 480
      // bytes. A turn that comes late therefore makes up for the bytes it missed.
      const auto allowed = static_cast<std::size_t>(elapsed * kSlowTerminalBytesPerSecond);
      if (allowed > d.output_log().size()) d.pump_to(allowed, 0ms);
      // The key goes out only when the title's last row has come through at the slow rate. If the
      // write fails, key_sent stays false and the next turn tries again.
      if (!key_sent && d.row_text(19) == e2e::kAnyKeyRow) key_sent = d.write(" ");
      if (key_sent && at_menu_prompt(d)) {
        figures.slow_seconds = elapsed;
        break;
      }
      // Without this limit a prompt that never appears would keep the loop going for ever.
      if (elapsed > 30) {
        *why = "the menu prompt did not appear at 960 bytes a second";
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);  // the next bytes' turn
    }
    // The measurement is over, so the rest is read without the limit before the program is told to
    // end.
    d.pump(100ms);
    d.write("\r");
    d.wait_exit();
  }
  return figures;
}

// The screens are captured and written to files first, because the anchor is given those files to
// draw. Program and anchor then go through the same terminal_figures(), which keeps their figures
// comparable. A failure at any point fails all four rows with the same reason, even those already
// measured.
std::vector<Row> measure_terminal_rows(const std::string& workspace) {
  Row bytes_row{"terminal bytes from start to the menu prompt (title, key, description, prompt)",
                "", "", "-", "≤ 2,300 and ≤ the anchor"};
  Row calls_row{"write calls to the terminal for the same", "", "", "-", "one per wait (3)"};
  Row key_row{"terminal bytes per key typed at the end of the menu prompt", "", "", "-", "≤ 8"};
  Row slow_row{"time to the menu prompt on a terminal read at 960 bytes a second", "", "", "-",
               "≤ 2.5 s"};
  progress("terminal bytes, write calls and a 960 bytes/s terminal (program and ncurses)");
  const std::vector<Row*> rows = {&bytes_row, &calls_row, &key_row, &slow_row};
  auto all_failed = [&](const std::string& why) {
    std::vector<Row> out;
    for (Row* row : rows) out.push_back(failed(*row, why));
    return out;
  };
  // The two screens as the program draws them, for the anchor to draw alike.
  std::string title;
  {
    Session session;
    std::string why;
    if (!session.start({e2e::kBinary}, &why)) return all_failed(why);
    if (!e2e::wait_for_title(session.driver())) return all_failed("no title screen");
    session.driver().pump(50ms);
    // The title is taken from the running program, while the menu comes from the expected text
    // that at_menu_prompt() compares with.
    title = session.driver().screen_text();
  }
  const std::string title_file = workspace + "/title.txt";
  const std::string menu_file = workspace + "/menu.txt";
  if (!write_file(title_file, title + "\n") || !write_file(menu_file, e2e::menu_screen() + "\n")) {
    return all_failed("cannot write the screens for the anchor");
  }
  const std::string strace = find_program({"strace"});
  std::string why;
  const auto program = terminal_figures({e2e::kBinary}, strace, &why);
  if (!program) return all_failed(why);
  // The anchor is told the same row and column that at_menu_prompt() tests; changing one without
  // the other would leave the anchor waiting in vain.
  const auto anchor =
      terminal_figures({kNcursesAnchor, title_file, menu_file, "17", "67"}, strace, &why);
  if (!anchor) return all_failed("anchor: " + why);

  bytes_row.measured = with_commas(program->bytes_to_menu);
  bytes_row.anchor = with_commas(anchor->bytes_to_menu) + " (ncurses)";
  bytes_row.ratio = ratio_text(static_cast<double>(program->bytes_to_menu),
                               static_cast<double>(anchor->bytes_to_menu));
  // Both limits have to hold: 2,200 bytes against an anchor of 2,100 is not met, although it is
  // below 2,300.
  bytes_row.met =
      yes_no(program->bytes_to_menu <= 2300 && program->bytes_to_menu <= anchor->bytes_to_menu);
  // Program and anchor were given the same strace path, so a missing strace leaves both at -1 and
  // one test covers them.
  if (program->write_calls < 0) {
    calls_row.measured = calls_row.anchor = "not installed (strace)";
    calls_row.met = "n/a";
  } else {
    calls_row.measured = std::to_string(program->write_calls);
    calls_row.anchor = std::to_string(anchor->write_calls) + " (ncurses)";
    calls_row.ratio = ratio_text(static_cast<double>(program->write_calls),
                                 static_cast<double>(anchor->write_calls));
    // Waits up to the menu prompt: the title's key, the prompt's key.
    calls_row.met = yes_no(program->write_calls <= 3);
  }
  key_row.measured = fixed(program->bytes_per_key, 1);
  key_row.anchor = fixed(anchor->bytes_per_key, 1) + " (ncurses)";
  key_row.ratio = ratio_text(program->bytes_per_key, anchor->bytes_per_key);
  key_row.met = yes_no(program->bytes_per_key <= 8);
  slow_row.measured = fixed(program->slow_seconds, 2) + " s";
  slow_row.anchor = fixed(anchor->slow_seconds, 2) + " s (ncurses)";
  slow_row.ratio = ratio_text(program->slow_seconds, anchor->slow_seconds);
  slow_row.met = yes_no(program->slow_seconds <= 2.5);
  add_note(
      "terminal figures: TERM=xterm-256color on an 80x25 pty; bytes as the terminal received "
      "them (the pty's output processing included), from the start until the menu prompt stands "
      "with the cursor at row 17, column 67, one key typed at the title; write calls: strace -f "
      "-e trace=write,writev, the calls on descriptor 1 for the same; bytes per key: " +
      std::to_string(kEchoedKeys) +
      " keys typed one at a time at the end of the prompt, each waited for on the screen; 960 "
      "bytes a second: the pty read no faster than that from the start, the key typed once the "
      "title's last row stands. Anchor: an ncurses program (initscr, mvaddstr row by row, "
      "refresh, getch, erase, addch) drawing the same two screens and echoing the keys.");
  return {bytes_row, calls_row, key_row, slow_row};
}

}  // namespace

std::vector<Row> terminal_rows(const std::string& workspace) {
  try {
    // An exception ends here and not in the caller: the run is marked as failed, the text goes to
    // standard error and the empty list leaves these rows out.
    return measure_terminal_rows(workspace);
  } catch (const std::exception& e) {
    mark_failed();
    std::cerr << "bench: the terminal figures failed: " << e.what() << std::endl;
    return {};
  }
}

}  // namespace kestravo::bench
