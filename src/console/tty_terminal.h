// The real terminal backend: draws the screen model on the user's terminal
// (never the alternate screen), reads keyboard bytes in raw mode, and
// restores the terminal on every way out, signals and crashes included.
// Only one may be open at a time: it owns standard input and output and the
// process's signal handlers while it lives.
//
// Errors: nothing is thrown. open reports an unusable terminal through its
// problem text; once open, a failing write is ignored (the terminal is gone)
// and the end of input ends the process as a hangup does.
#pragma once

#include <memory>
#include <string>

#include "console/terminal.h"
#include "console/wake_pipe.h"

namespace kestravo {

class KeyDecoder;

class TtyTerminal : public Terminal {
 public:
  // Takes over standard input and output, a terminal of the type `term`
  // (TERM's value, empty when unset). Returns nullptr and sets *problem (one
  // line: what is needed, what was found) when they are not a terminal, it
  // is smaller than 80x24, or its type cannot place the cursor.
  static std::unique_ptr<TtyTerminal> open(const std::string& term, std::string* problem);
  // Restores the terminal and leaves its cursor at column 1 of the row below
  // the last row the program used.
  ~TtyTerminal() override;

  // The terminal's own key strings (terminfo), for the key decoder.
  void add_key_sequences(KeyDecoder& decoder) const;

  // Sends one frame: the changes since the last frame (frame_builder.h).
  void show(const Screen& screen) override;
  std::string read_input(std::optional<std::chrono::milliseconds> timeout) override;
  void bell() override;
  void discard_input() override;
  void pause(std::chrono::milliseconds duration) override;
  std::optional<char> suspend_key() const override;
  // Sends SIGTSTP to the program's process group, as the terminal driver
  // does for its suspend character: the handler gives the terminal back and
  // stops; SIGCONT brings raw mode and, at the next input wait, the screen.
  void suspend() override;

  struct State;

 private:
  explicit TtyTerminal(std::unique_ptr<State> state);
  // Reads the signals' wake-up bytes. After a resize or a resume the view is
  // forgotten (the next frame draws everything); returns whether it was.
  bool take_wake();
  // Acts on what the wake pipe held; returns whether the view was forgotten.
  bool handle_wake(WakePipe::Wakes wakes);
  // Draws the last frame shown again, in full.
  void repaint();
  void send(const std::string& bytes);
  std::unique_ptr<State> state_;
};

}  // namespace kestravo
