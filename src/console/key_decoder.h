// A pure decoder from terminal input bytes to PC keys, fed bytes and told the
// time. A key is the text poll_key returns: one character (ENTER 13, ESC 27,
// Backspace 8, Tab 9, Ctrl+letter 1-26, printable CP437 characters) or two
// (code 0 and the PC scan code: Up 72, Down 80, Left 75, Right 77, Home 71,
// End 79, PgUp 73, PgDn 81, Ins 82, Del 83, F1-F10 59-68, F11 133, F12 134).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestravo {

class KeyDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kEscTimeout{50};

  KeyDecoder();
  // Adds the terminal's key strings (from terminfo) to the built-in forms:
  // sequence -> two-character key.
  void add_sequences(const std::map<std::string, std::string>& sequences);

  // Feeds bytes that arrived at time now.
  void feed(std::string_view bytes, Clock::time_point now);
  // Tells the decoder the time: a lone ESC older than kEscTimeout becomes the ESC key.
  void tick(Clock::time_point now);
  // How long until tick would resolve a pending ESC or partial sequence, if any.
  std::optional<std::chrono::milliseconds> pending_timeout(Clock::time_point now) const;

  // Next decoded key, if any.
  std::optional<std::string> next_key();
  // True when input arrived that has no key in CP437 (the caller sounds the bell).
  bool take_bell();
  // Drops everything pending and decoded.
  void reset();

 private:
  std::map<std::string, std::string> sequences_;
  std::string pending_;
  Clock::time_point pending_since_{};
  std::deque<std::string> keys_;
  bool bell_ = false;
  void decode(Clock::time_point now, bool timed_out);
};

}  // namespace kestravo
