// The steps and checks that many end-to-end tests share: reaching the large
// flag's prompt, waiting for a screen, and what a program that ended must
// have left behind.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"

namespace kestravo::e2e {

// From the start of a run to the menu prompt waiting for an answer.
inline void start_at_menu(ProgramRun& run, const ProgramRun::Start& how = {}) {
  std::string error;
  ASSERT_TRUE(run.start(how, &error)) << error;
  ASSERT_TRUE(reach_menu(run.driver())) << run.driver().dump();
}

// Starts the run, chooses the large flag and answers its prompt; false, with
// the failure added to the test, when a step does not come.
inline bool start_large_flag(ProgramRun& run, const ProgramRun::Start& how,
                             const std::string& answer) {
  std::string error;
  if (!run.start(how, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  PtyDriver& d = run.driver();
  if (!reach_menu(d) || !d.write("L\r") || !wait_for_prompt(d, large_flag_screen(), 20, 48) ||
      !d.write(answer + "\r")) {
    ADD_FAILURE() << d.dump();
    return false;
  }
  return true;
}

// The same as a step that stops the test when it fails.
inline void answer_large_flag(ProgramRun& run, const std::string& answer,
                              const ProgramRun::Start& how = {}) {
  ASSERT_TRUE(start_large_flag(run, how, answer));
}

// The large flag screen after `answer`, with messages from row 21 on.
inline std::string flag_screen(const std::string& answer,
                               const std::vector<std::string>& messages) {
  std::map<int, std::string> rows{{20, kLargeFlagPrompt + answer}};
  for (std::size_t i = 0; i < messages.size(); ++i) rows[21 + static_cast<int>(i)] = messages[i];
  return large_flag_screen(rows);
}

// What a file printer receives from a fault-free run of the large flag, with
// `caption_file` as its caption file when it is not empty: the bytes every
// other printer must get for the same answers. "" when the run failed.
inline std::string file_printout(const std::string& caption_file = "") {
  ProgramRun run(kBinary);
  std::string answer;
  if (!caption_file.empty() && !run.write_file("captions.txt", caption_file).empty()) {
    answer = "captions.txt";  // the program runs in the run's folder
  }
  if (!start_large_flag(run, {}, answer)) return "";
  EXPECT_EQ(run.driver().wait_exit(), exited_with(0)) << run.driver().dump();
  return run.printer_bytes().value_or("");
}

inline bool wait_for_screen(PtyDriver& d, const std::string& screen,
                            std::chrono::milliseconds timeout = PtyDriver::kDefaultTimeout) {
  return d.wait_until([&](const PtyDriver& p) { return p.screen_text() == screen; }, timeout);
}

inline void expect_exit_zero(PtyDriver& d) {
  const auto status = d.wait_exit();
  ASSERT_TRUE(status) << "still running\n" << d.dump();
  EXPECT_EQ(*status, exited_with(0)) << d.dump();
}

// How much of the terminal a program that ended can have given back.
enum class GivenBack {
  kEverything,  // the modes and the screen's state
  kModesOnly,   // the modes: the terminal took no more output at the end
};

// The program gave the terminal back as it found it: the line discipline
// cooked again (canonical input, echo, signals from keys), and with
// kEverything the cursor shown, autowrap switched back on after `from` in
// the output, and the alternate screen never used.
inline void expect_terminal_given_back(const PtyDriver& d, std::size_t from = 0,
                                       GivenBack what = GivenBack::kEverything) {
  const auto modes = d.slave_modes();
  ASSERT_TRUE(modes);
  EXPECT_TRUE(modes->icanon && modes->echo && modes->isig) << modes->describe();
  if (what == GivenBack::kModesOnly) return;
  EXPECT_TRUE(d.cursor_visible()) << d.dump();
  EXPECT_NE(d.output_log().find("\x1b[?7h", from), std::string::npos)
      << "autowrap not switched back on";
  EXPECT_FALSE(d.alt_screen_used()) << "the alternate screen was used";
}

// The program ended by `sig`, and gave the terminal back (everything after
// `from` in the output).
inline void expect_ended_by_signal(PtyDriver& d, int sig, std::size_t from) {
  const auto status = d.wait_exit();
  ASSERT_TRUE(status) << "still running\n" << d.dump();
  EXPECT_EQ(*status, killed_by(sig)) << d.dump();
  expect_terminal_given_back(d, from);
}

// A FIFO at `path` as the printer, opened for reading at once (so that the
// program's open finds a reader) with a pipe of one page.
inline void open_one_page_fifo(const std::string& path, UniqueFd* reader) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  reader->reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(*reader) << std::strerror(errno);
  ASSERT_GT(::fcntl(reader->get(), F_SETPIPE_SZ, 4096), 0) << std::strerror(errno);
}

// Sets this process's core file limit to nothing, so that the signals whose
// default action dumps a core leave none behind (the programs it starts
// inherit the limit).
inline void turn_off_core_files() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace kestravo::e2e
