#include "printer/resume.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestravo {

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kCr = 0x0D;
constexpr unsigned char kShiftOut = 0x0E;
// A line of text at the power-on pitch: 8 inches of 10 characters.
constexpr std::uint32_t kTextColumns = 80;
// Room kept past a long piece, for the line end that follows it.
constexpr std::size_t kRoomAfterLongPiece = 4096;
// A buffer for the kept bytes this much larger than twice what it holds is
// given back (it held a long line that is confirmed now).
constexpr std::size_t kSpareKeptRoom = std::size_t{1} << 20;
// The most job bytes handed to the resume tracker before it hears how many
// of them the printer surely has (below the spare room it gives back, so its
// buffer is used again from step to step).
constexpr std::size_t kTrackerStep = std::size_t{256} << 10;

// Bytes that end the line outside a command (the line prints): LF, VT, FF.
// CR ends it too, but the pass goes on to a LF right after it.
bool feeds_paper(unsigned char byte) {
  return byte == 0x0A || byte == 0x0B || byte == 0x0C;
}

}  // namespace

void ResumeTracker::sent(std::string_view bytes) {
  const std::uint64_t start = sent_count();
  // Room for the bytes by doubling; a piece longer than that (a long caption
  // line) gets room for itself and its line end at once, so that the line
  // end does not copy it again.
  const std::size_t needed = kept_.size() + bytes.size();
  if (needed > kept_.capacity()) {
    kept_.reserve(std::max(2 * kept_.capacity(), needed + kRoomAfterLongPiece));
  }
  kept_.append(bytes);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    // Image columns and plain text, the bulk of a job, in runs (not the
    // parameters of a command that sets the printer state, which are kept).
    if (reader_.skipping() && command_.empty()) {
      const auto run = static_cast<std::uint32_t>(std::min<std::size_t>(reader_.remaining, n - i));
      i += run;
      reader_.skip(run);
      continue;
    }
    if (reader_.in_text() && !after_cr_ && data[i] >= 0x20) {
      for (; i < n && data[i] >= 0x20; ++i) {
        if (data[i] == 0x7F) continue;  // DEL prints nothing
        // The 81st character of a line of text: the printer prints the full
        // line first and goes on at the next, so a pass begins.
        if (text_columns_ == kTextColumns && !image_in_pass_) begin_pass(start + i, true);
        ++text_columns_;
      }
      continue;
    }
    take(data[i], start + i);
    ++i;
  }
  drop_confirmed_passes();
}

void ResumeTracker::take(unsigned char byte, std::uint64_t offset) {
  const bool in_text = reader_.in_text();
  // A CR not followed by its LF ended the pass by itself.
  if (after_cr_ && !(in_text && byte == 0x0A)) begin_pass(offset);
  after_cr_ = false;
  if (in_text && byte == 0x08 && text_columns_ > 0) --text_columns_;  // BS
  if (in_text && byte == 0x09) {  // HT: the next tab stop, every 8 characters
    const std::uint32_t stop = (text_columns_ / 8 + 1) * 8;
    if (stop <= kTextColumns) text_columns_ = stop;
  }

  if (in_text && byte == kEsc) {
    command_.assign(1, static_cast<char>(kEsc));
  } else if (!command_.empty()) {
    command_.push_back(static_cast<char>(byte));
  }
  reader_ = Reader::advance(reader_, byte);
  if (reader_.in_image()) image_in_pass_ = true;

  // Only the reset and the line spacings are kept of the commands: any
  // other is let go once its letter is known.
  if (!command_.empty() && reader_.step != Reader::Step::kEscape) {
    const char letter = command_[1];
    const bool sets_state = letter == '@' || letter == 'A' || letter == '3' || letter == '0' ||
                            letter == '1' || letter == '2';
    if (reader_.in_text() && letter == '@') {
      reset_seen_ = true;
      spacing_.clear();
      text_columns_ = 0;  // the head goes back to the margin
    } else if (reader_.in_text() && sets_state) {
      spacing_ = command_;
    }
    if (reader_.in_text() || !sets_state) command_.clear();
  }

  if (in_text && byte == kCr) {
    after_cr_ = true;
    text_columns_ = 0;
  }
  if (in_text && feeds_paper(byte)) begin_pass(offset + 1);
}

void ResumeTracker::begin_pass(std::uint64_t offset, bool after_wrap) {
  std::string state = printer_state();
  if (state != states_.back()) states_.push_back(std::move(state));
  passes_.push_back({offset, states_from_ + states_.size() - 1, after_wrap});
  text_columns_ = 0;
  image_in_pass_ = false;
}

std::string ResumeTracker::printer_state() const {
  return (reset_seen_ ? std::string("\x1b@") : std::string()) + spacing_;
}

void ResumeTracker::confirmed(std::uint64_t offset) {
  confirmed_ = std::max(confirmed_, std::min(offset, sent_count()));
  // Past the point of the last fault: the resumption before it arrived whole.
  if (confirmed_ > resumption_confirmed_) {
    resumption_states_.clear();
    resumption_columns_ = 0;
  }
  drop_confirmed_passes();
}

// Keeps the bytes from the start of the pass that holds the first
// unconfirmed byte.
void ResumeTracker::drop_confirmed_passes() {
  while (passes_.size() > 1 && passes_[1].offset + (passes_[1].after_wrap ? 1 : 0) <= confirmed_) {
    passes_.pop_front();
  }
  for (; states_from_ < passes_.front().state; ++states_from_) states_.pop_front();
  const std::uint64_t start = passes_.front().offset;
  if (start > kept_from_) {
    kept_.erase(0, static_cast<std::size_t>(start - kept_from_));
    kept_from_ = start;
    if (kept_.capacity() > 2 * kept_.size() + kSpareKeptRoom) kept_.shrink_to_fit();
  }
}

std::string_view ResumeTracker::held(std::uint64_t from) const {
  if (from < kept_from_ || from > sent_count()) return {};
  return std::string_view(kept_).substr(static_cast<std::size_t>(from - kept_from_));
}

ResumeTracker::Resume ResumeTracker::after_fault(std::uint64_t confirmed, std::uint64_t written) {
  this->confirmed(confirmed);
  const std::uint64_t first = confirmed_;
  const std::uint64_t last = std::clamp(written, first, sent_count());
  const PassStart& pass = passes_.front();

  // Where the reader may stand at each arrival point from the pass start to
  // `last`: the distinct states, all runs of bytes to skip (image columns,
  // mostly) taken as the longest of them (blank columns complete every
  // shorter one too). From the pass start, not from `first`: a print server
  // may have acknowledged bytes that it had not yet passed to the printer,
  // which then stopped earlier in the pass, inside an image whose count it
  // had read.
  std::vector<Reader> states;
  std::uint32_t columns = 0;
  const auto note = [&](const Reader& reader) {
    if (reader.skipping()) {
      columns = std::max(columns, reader.remaining);
    } else if (std::find(states.begin(), states.end(), reader) == states.end()) {
      states.push_back(reader);
    }
  };
  Reader reader;  // a pass begins outside any command
  for (std::uint64_t at = pass.offset;; ++at) {
    note(reader);
    if (at == last) break;
    reader = Reader::advance(reader, static_cast<unsigned char>(kept_[at - kept_from_]));
  }
  // A fault may also have cut an earlier resumption that the printer did
  // not surely get whole: it may stand anywhere inside it.
  for (const Reader& earlier : resumption_states_) note(earlier);
  columns = std::max(columns, resumption_columns_);
  std::vector<Reader> starts = states;
  if (columns > 0) {
    Reader in_columns;
    in_columns.step = Reader::Step::kSkip;
    in_columns.remaining = columns;
    starts.push_back(in_columns);
  }

  // The completion: one byte at a time for every state at once, SO while
  // some state is after a lone ESC (ESC SO sets double width for the line,
  // which images ignore; elsewhere SO is an image byte, a count or a control
  // code that prints nothing), else 0; the columns last.
  std::string prefix;
  const auto open = [](const Reader& r) { return !r.in_text(); };
  while (std::any_of(states.begin(), states.end(), open)) {
    const bool lone_escape = std::any_of(states.begin(), states.end(), [](const Reader& r) {
      return r.step == Reader::Step::kEscape;
    });
    const unsigned char byte = lone_escape ? kShiftOut : 0;
    prefix.push_back(static_cast<char>(byte));
    columns = columns > 0 ? columns - 1 : 0;
    std::vector<Reader> before;
    before.swap(states);
    for (const Reader& r : before) note(Reader::advance(r, byte));
  }
  prefix.append(columns, '\0');

  prefix.push_back(static_cast<char>(kCan));
  prefix.push_back(static_cast<char>(kCr));
  prefix += states_[pass.state - states_from_];

  // Where the printer may stand inside this resumption, for the next fault.
  for (const Reader& start : starts) {
    Reader r = start;
    for (std::size_t i = 0; i < prefix.size();) {
      if (r.skipping()) {  // the run: its longest is at its start
        const auto run =
            static_cast<std::uint32_t>(std::min<std::size_t>(r.remaining, prefix.size() - i));
        i += run;
        r.skip(run);
        continue;
      }
      if (r.in_text()) {  // only an ESC leaves the text
        i = std::min(prefix.find(static_cast<char>(kEsc), i), prefix.size());
        if (i == prefix.size()) break;
      }
      r = Reader::advance(r, static_cast<unsigned char>(prefix[i++]));
      if (r.skipping()) {
        resumption_columns_ = std::max(resumption_columns_, r.remaining);
      } else if (!r.in_text() && std::find(resumption_states_.begin(), resumption_states_.end(),
                                           r) == resumption_states_.end()) {
        resumption_states_.push_back(r);
      }
    }
  }
  resumption_confirmed_ = confirmed_;
  return {prefix, pass.offset};
}

std::optional<JobResume::CutOff> JobResume::statement(int attempt) {
  if (attempt <= 1) cut_off_.reset();
  return cut_off_;
}

void JobResume::opened(const Port& port) {
  if (opened_in_job_) return;
  opened_in_job_ = true;
  at_line_ = port.unconfirmed().has_value();
}

void JobResume::before_retry(Port& port) {
  if (!due_) return;
  const Continuation continuation = port.after_fault();
  if (continuation.from == Continuation::From::kLine) {
    const std::uint64_t confirmed =
        confirmed_offset(due_->send, due_->accepted, continuation.in_doubt);
    resume_ = tracker_.after_fault(confirmed, tracker_.sent_count());
  }
  due_.reset();
}

void JobResume::finish_failed() {
  if (!at_line_) return;
  Send at_end;
  at_end.start = tracker_.sent_count();
  due_ = Due{at_end, 0};
}

std::uint64_t JobResume::confirmed_offset(const Send& sent, std::size_t accepted,
                                          std::uint64_t unconfirmed) {
  if (unconfirmed > accepted) {
    // Back into bytes before this write: those of the job, unless this
    // write resumed (then the tracker's last confirmed offset stands).
    if (sent.prefix + sent.again > 0) return 0;
    return unconfirmed > sent.start + accepted ? 0 : sent.start + accepted - unconfirmed;
  }
  const std::uint64_t at = accepted - unconfirmed;  // within this write
  if (sent.prefix + sent.again == 0) return sent.start + at;
  if (at <= sent.prefix) return sent.from;
  if (at <= sent.prefix + sent.again) return sent.from + (at - sent.prefix);
  return sent.start + (at - sent.prefix - sent.again);
}

WriteResult JobResume::write(Port& port, std::span<const std::string_view> pieces) {
  Send sent;
  sent.start = tracker_.sent_count();
  const bool resuming = resume_.has_value();
  std::vector<std::string_view> all;
  all.reserve(pieces.size() + 2);
  if (resuming) {
    const std::string_view again = tracker_.held(resume_->from);
    sent.from = resume_->from;
    sent.prefix = resume_->prefix.size();
    sent.again = again.size();
    all.insert(all.end(), {resume_->prefix, again});
  }
  all.insert(all.end(), pieces.begin(), pieces.end());
  const WriteResult result = port.write_pieces(all);
  const std::size_t before = sent.prefix + sent.again;
  WriteResult fresh{result.accepted > before ? result.accepted - before : 0, result.fault};
  if (resuming && result.accepted >= before) resume_.reset();
  if (!at_line_) return fresh;
  // The new bytes the port took join the job: the tracker follows them. When
  // the write went through, the port already says how far the printer surely
  // has them, so the tracker hears it as the bytes go in, kTrackerStep at a
  // time up to that point: it then holds at most a step and the line it ends
  // in, then the bytes not confirmed, however long a piece (a caption line of
  // 100 MB) is. After a fault every byte since the last confirmation is kept
  // for the retry, which asks the port then.
  const bool went_through = !result.fault && result.accepted >= before;
  const std::uint64_t confirmed =
      went_through ? confirmed_offset(sent, result.accepted, port.unconfirmed().value_or(0)) : 0;
  std::size_t left = fresh.accepted;
  for (std::size_t i = 0; i < pieces.size() && left > 0; ++i) {
    std::string_view rest = pieces[i].substr(0, left);
    left -= rest.size();
    while (!rest.empty()) {
      const std::uint64_t to_confirm =
          went_through && confirmed > tracker_.sent_count() ? confirmed - tracker_.sent_count() : 0;
      // The bytes not confirmed go in at once (the tracker makes room for all).
      const std::size_t step = to_confirm == 0 ? rest.size()
                                               : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                     {rest.size(), kTrackerStep, to_confirm}));
      tracker_.sent(rest.substr(0, step));
      if (to_confirm > 0) tracker_.confirmed(confirmed);
      rest.remove_prefix(step);
    }
  }
  if (!went_through) {
    due_ = Due{sent, result.accepted};
    // A port that stops short without naming a fault still failed the byte.
    if (!fresh.fault) fresh.fault = ErrorCode::kDeviceIoError;
  } else {
    tracker_.confirmed(confirmed);
  }
  return fresh;
}

}  // namespace kestravo
