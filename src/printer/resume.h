// Where a job resumes after a fault, so that the printed picture comes out
// whole whether the printer kept everything it got, lost an unknown part of
// the last transfer, or was switched off and on.
//
// A printer is not a byte pipe: it prints a line when the line's end (CR or
// LF) arrives, ignores NUL outside a command, drops the unprinted part of the
// line at CAN, and after power-on has forgotten its line spacing (1/6 inch),
// the line it had not printed and any command it was half-way through. The
// paper stays where it was.
//
// The tracker follows the job's stream as it is handed to the port: the
// printer state the job set (ESC A n, ESC @) and where each pass begins. A
// pass is one printed line of the job: a graphics line or a caption line,
// from the byte after the previous line end to its own CR LF (or CR, or LF);
// a line of text longer than the printer's 80 columns is printed by the
// printer 80 characters at a time, so each 80 make a pass of their own.
//
// After a fault, with `confirmed` (the printer surely has every byte before
// it) and `written` (it may have any byte before it), the resumption is:
//   1. a completion: bytes that end, harmlessly, whatever command the printer
//      may be inside at every arrival point from the start of the pass that
//      holds `confirmed` to `written` (not only from `confirmed`: a print
//      server may have acknowledged bytes that it had not yet passed on, and
//      its printer stopped earlier in the same pass): a missing
//      parameter or image count byte is sent as 0, missing image columns as
//      blank (0) columns, and SO (14) after a lone ESC, ahead of the rest
//      (taken as a count's high byte, it makes at most 14 * 256 + 255 more
//      blank columns, which are sent too). SO, not `@`: a printable byte
//      would make a printer whose head stands at the right margin (after an
//      image that fills the line) print the line and feed the paper. ESC SO
//      and SO only set double width for one line, which bit images ignore;
//      any text of that line is dropped by step 2, and a caption line is
//      always resent after ESC @. To a printer that was reset the completion
//      is NULs and that SO; to one that kept everything, image columns of a
//      line that step 2 drops, or an ESC A whose spacing step 3 sets again.
//   2. CAN CR: drops the unprinted part of the line, head to the margin.
//   3. the printer state in force at the resend point: ESC @ once the job's
//      reset has been sent, then the job's last line spacing command (ESC A
//      n, ESC 3 n, ESC 0, 1 or 2), if any, after it.
//   4. the job again from the resend point `from`: the first byte of the pass
//      that holds the first unconfirmed byte (a pass's CR and LF belong to
//      it, so a line whose CR was confirmed is struck again in place).
// A printer that kept everything strikes the same dots again in the same
// places; one that was reset prints the line afresh. The one case no port
// can know: a pass's line end that was in flight and did arrive (a line end
// in [confirmed, written) that the printer got); then that line prints twice.
//
// The tracker reads every ESC/P command to its full length, as the printer
// does (escp/command_reader.h: images, parameters, commands of variable
// length), and any other ESC x as a two-byte command; of the printer state
// it keeps the reset (ESC @) and the line spacing. It never fails, whatever
// the stream.
//
// Memory: it keeps the bytes from the start of the pass that holds the first
// unconfirmed byte onward; older bytes are dropped as `confirmed` moves on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "escp/command_reader.h"
#include "printer/port.h"

namespace kestravo {

class ResumeTracker {
 public:
  // Every job byte, in order, the first time it is handed to the port (not a
  // resumption's prefix, nor the held bytes sent again after it).
  void sent(std::string_view bytes);
  // The printer surely has every byte before `offset` (a job offset: the
  // count of bytes from the start of the job). Never moves back: an offset
  // below the last one is ignored, one past what was sent is taken as the end.
  void confirmed(std::uint64_t offset);

  // What to send after a fault: `prefix`, then the job's bytes from `from`
  // (held(from), then the rest of the job as it is sent from then on).
  struct Resume {
    std::string prefix;
    std::uint64_t from = 0;
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  // `confirmed` and `written` are clamped to what is known: at least the last
  // confirmed offset, at most the bytes sent, confirmed <= written. Records
  // `confirmed` as confirmed() does. Until a job byte past this `confirmed`
  // is confirmed, the printer may hold any beginning of this resumption, and
  // the next fault's completion ends whatever command that leaves it in.
  Resume after_fault(std::uint64_t confirmed, std::uint64_t written);

  // The kept job bytes from `from` to the end of what was sent; empty when
  // `from` lies outside them.
  std::string_view held(std::uint64_t from) const;
  // The count of bytes sent, and the job offset of the first byte kept.
  std::uint64_t sent_count() const { return kept_from_ + kept_.size(); }
  std::uint64_t held_from() const { return kept_from_; }

 private:
  // Where the printer's command reader stands between two bytes.
  using Reader = escp::ReaderState;

  // A pass begins: its job offset, and the printer state in force there (as
  // an index into states_: the passes of a job share a handful of states).
  struct PassStart {
    std::uint64_t offset = 0;
    std::uint64_t state = 0;
    // Begun by the 81st character of a line: that character also prints the
    // line before it, so the pass holds the first unconfirmed byte only once
    // that character is confirmed.
    bool after_wrap = false;
  };
  void take(unsigned char byte, std::uint64_t offset);
  void begin_pass(std::uint64_t offset, bool after_wrap = false);
  std::string printer_state() const;
  void drop_confirmed_passes();

  std::string kept_;  // job bytes from kept_from_ on
  std::uint64_t kept_from_ = 0;
  std::uint64_t confirmed_ = 0;
  std::deque<PassStart> passes_ = {PassStart{}};  // from kept_from_ on, the first at kept_from_
  // The printer states of the kept passes as the bytes that set them, in the
  // order they came in force; the first is state number states_from_.
  std::deque<std::string> states_ = {std::string()};
  std::uint64_t states_from_ = 0;
  Reader reader_;
  // The command being read, while it may set the printer state.
  std::string command_;
  bool reset_seen_ = false;
  std::string spacing_;    // the last line spacing command since the reset
  bool after_cr_ = false;  // the last byte was a CR outside a command
  // The characters on the line so far, and whether the pass has an image
  // (then its text is not counted for the printer's own line ends).
  std::uint32_t text_columns_ = 0;
  bool image_in_pass_ = false;
  // Where the printer may stand inside the resumptions sent since it last
  // surely got one whole (a job byte after it was confirmed): the states
  // outside image columns, and the most columns still to come; and the
  // confirmed offset at the last fault.
  std::vector<Reader> resumption_states_;
  std::uint32_t resumption_columns_ = 0;
  std::uint64_t resumption_confirmed_ = 0;
};

// What a fault leaves behind for the job to go on, from the port's first
// open in the job until the channel closes it: the statement the fault cut
// off and how far it got; and for a port that continues at the line (its
// unconfirmed() is not empty) the resume tracker that follows the job, the
// write the fault cut off, and the resumption that the next write sends
// first. The channel lays its statements out and writes them through this.
class JobResume {
 public:
  // The statement cut off by the last fault: the column it was laid out
  // from, and how many of its bytes the port took.
  struct CutOff {
    std::uint8_t start_column = 0;
    std::size_t done = 0;
    friend bool operator==(const CutOff&, const CutOff&) = default;
  };
  // A statement begins, run by the error trap for the `attempt`th time. The
  // first time (1) it is a new one: a statement cut off before it is
  // abandoned, and it is sent whole. Again (2, 3, ...) it is the statement
  // the fault cut off, which goes on where it stopped. Gives the cut-off
  // statement, if there is one.
  std::optional<CutOff> statement(int attempt);
  // The statement was cut off with `done` of its bytes taken.
  void cut_off(std::uint8_t start_column, std::size_t done) { cut_off_ = {start_column, done}; }
  // The statement went through, or had nothing to send.
  void statement_done() { cut_off_.reset(); }

  // The port is open: the first time in the job, whether it continues at the
  // line is taken from it.
  void opened(const Port& port);
  // The first statement or finish() after a fault (the error trap's retry),
  // before anything is sent: the port says how the job goes on
  // (Port::after_fault), and on a port that lost what it did not confirm the
  // resumption is made.
  void before_retry(Port& port);
  // Whether the next write sends a resumption first.
  bool resuming() const { return resume_.has_value(); }
  // Writes `pieces` to the open port, the resumption first when one is due,
  // and the resume tracker follows what the port took of them. Gives how
  // many of the bytes of `pieces` the port took, and its fault; on a port
  // that continues at the line, one that stops short without naming a fault
  // still failed the byte (ErrorCode 57).
  WriteResult write(Port& port, std::span<const std::string_view> pieces);
  // The end of the job failed (Port::finish): on a port that continues at
  // the line the retry asks where the printer stands.
  void finish_failed();

 private:
  // What one write sends: the resumption's prefix and the job's bytes
  // again (when a retry resumes at the line), then new bytes of the job.
  struct Send {
    std::size_t prefix = 0;   // bytes of the resumption's prefix
    std::size_t again = 0;    // job bytes sent again after it
    std::uint64_t from = 0;   // the job offset they start at
    std::uint64_t start = 0;  // the job offset of the new bytes
  };
  // The job offset that `unconfirmed` bytes back from the last one the port
  // took (the `accepted`th of the write `send`) points at.
  static std::uint64_t confirmed_offset(const Send& send, std::size_t accepted,
                                        std::uint64_t unconfirmed);

  std::optional<CutOff> cut_off_;
  // The port continues at the line (decided when it is first opened in the
  // job), and the tracker that follows the job for it.
  bool opened_in_job_ = false;
  bool at_line_ = false;
  ResumeTracker tracker_;
  // A fault whose window the retry asks for, with the write it cut off; and
  // the resumption the next write sends first.
  struct Due {
    Send send;
    std::size_t accepted = 0;
  };
  std::optional<Due> due_;
  std::optional<ResumeTracker::Resume> resume_;
};

}  // namespace kestravo
