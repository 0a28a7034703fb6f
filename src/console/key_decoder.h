// A pure decoder from terminal input bytes to PC keys, fed bytes and told the
// time. A key is the text wait_key returns: one character (ENTER 13, ESC 27,
// Backspace 8, Tab 9, Ctrl+letter 1-26, printable CP437 characters) or two
// (code 0 and the PC scan code: Up 72, Down 80, Left 75, Right 77, Home 71,
// End 79, PgUp 73, PgDn 81, Ins 82, Del 83, F1-F10 59-68, F11 133, F12 134).
//
// How bytes become keys:
// - CR and LF give ENTER, and CR LF fed at one moment (in one read) one ENTER; DEL and BS give
// Backspace; NUL (Ctrl+Space) gives
//   nothing; other control bytes and printable ASCII are their own keys.
// - UTF-8 input gives the character's CP437 byte. A character CP437 lacks, one
//   that CP437 shows only as the picture of a control code, and any byte that
//   is not valid UTF-8 (a stray byte 0x80-0xFF, an overlong form, a sequence
//   cut short) give no key and raise the bell flag.
// - Escape sequences: the built-in forms of the common terminal families plus
//   the terminal's own key strings (add_sequences). Unknown sequences are
//   dropped whole: a CSI sequence (ESC [) ends at its final byte 0x40-0x7E
//   (or rxvt's '$'), an SS3 sequence (ESC O) after one byte (digits of an old
//   modifier form skipped). Modifier forms (ESC [ 1 ; 5 A, ESC [ 3 ; 2 ~,
//   rxvt's ESC [ 3 ^) give the plain key. A sequence broken off by a byte that
//   cannot belong to it is dropped up to that byte.
// - ESC followed by any other byte in the same burst is an Alt chord: Alt plus
//   a letter, a digit, '-' or '=' gives the PC Alt key (code 0 and its scan
//   code), any other chord gives nothing. A second ESC ends the first as the
//   ESC key.
// - A lone ESC becomes the ESC key once kEscTimeout passed with nothing after
//   it; a sequence or character still incomplete by then is dropped (ESC O is
//   taken as Alt+O). The time counts from the last bytes fed.
// Errors: none; the decoder never fails, it drops what it cannot use.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace kestravo {

class KeyDecoder {
 public:
  static constexpr std::chrono::milliseconds kEscTimeout{50};

  KeyDecoder();
  // Adds the terminal's key strings (from terminfo) to the built-in forms:
  // sequence -> key. They take precedence over a built-in form of the same
  // bytes. Strings that do not start with ESC are ignored.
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
  // Decodes as much of pending_ as can be decided; with timed_out nothing is
  // left pending.
  void decode(bool timed_out);
  // Each decodes the key at the front of pending_ and returns how many bytes
  // it used, or 0 when more bytes must come first.
  std::size_t decode_escape(bool timed_out);
  std::size_t decode_csi(bool timed_out);
  std::size_t decode_ss3(bool timed_out);
  std::size_t decode_alt_chord(bool timed_out);
  std::size_t decode_utf8(bool timed_out);
  void emit(std::string key) { keys_.push_back(std::move(key)); }

  std::map<std::string, std::string> sequences_;
  std::size_t longest_sequence_ = 0;
  std::string pending_;
  Clock::time_point pending_since_{};
  // When the byte decoded last was a CR: the time it was fed at.
  std::optional<Clock::time_point> cr_since_;
  std::deque<std::string> keys_;
  bool bell_ = false;
};

}  // namespace kestravo
