#include "printer/printer_channel.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace kestravo {

namespace {

constexpr std::uint8_t kNoLimit = 255;
constexpr char kCarriageReturn = 13;
constexpr char kLineFeed = 10;
constexpr char kBackspace = 8;
// The most job bytes handed to the resume tracker before it hears how many
// of them the printer surely has (below the spare room it gives back, so its
// buffer is used again from step to step).
constexpr std::size_t kTrackerStep = std::size_t{256} << 10;

// The column after byte b has been printed at column `column`.
std::uint8_t advance_column(std::uint8_t column, unsigned char b) {
  if (b >= 32) return static_cast<std::uint8_t>(column + 1);  // 255 wraps to 0
  if (b == kCarriageReturn) return 0;
  if (b == kBackspace) return column == 0 ? 0 : column - 1;
  return column;
}

// The column after `bytes` have been printed from `column`: what
// advance_column gives byte by byte, without following every byte of a
// statement's pieces. Only the bytes after the last carriage return count,
// and up to the first backspace among them, only how many are printable.
std::uint8_t column_after(std::uint8_t column, std::string_view bytes) {
  if (const void* cr = memrchr(bytes.data(), kCarriageReturn, bytes.size())) {
    column = 0;
    bytes.remove_prefix(static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data()) + 1);
  }
  const std::size_t backspace = bytes.find(kBackspace);
  std::size_t printable = 0;
  for (const char c : bytes.substr(0, backspace)) {
    printable += static_cast<unsigned char>(c) >= 32 ? 1 : 0;
  }
  column = static_cast<std::uint8_t>(column + printable);  // 255 wraps to 0
  if (backspace != std::string_view::npos) {
    for (const char c : bytes.substr(backspace)) {
      column = advance_column(column, static_cast<unsigned char>(c));
    }
  }
  return column;
}

// A statement laid out as the bytes it sends.
class StatementLayout {
 public:
  StatementLayout(std::uint8_t width, std::uint8_t column) : width_(width), column_(column) {}

  void add_item(const std::string& item) {
    if (width_ == kNoLimit) {
      // Nothing is ever added, so the item goes as it is, without following
      // the column byte by byte (which nothing here would read).
      bytes += item;
      return;
    }
    if (!fits(item.size())) add_line_end();
    for (const char c : item) {
      add_byte(c);
      // A printable byte that fills the line ends it.
      if (static_cast<unsigned char>(c) >= 32 && column_ >= width_) add_line_end();
    }
  }

  void add_line_end() {
    add_byte(kCarriageReturn);
    add_byte(kLineFeed);
  }

  std::string bytes;

 private:
  // Whether an item of `size` bytes fits on the rest of the current line.
  bool fits(std::size_t size) const {
    if (column_ == 0) return true;
    return size < 256 && column_ <= width_ && size <= static_cast<std::size_t>(width_ - column_);
  }

  void add_byte(char c) {
    column_ = advance_column(column_, static_cast<unsigned char>(c));
    bytes.push_back(c);
  }

  std::uint8_t width_;
  std::uint8_t column_;
};

}  // namespace

PrinterChannel::PrinterChannel(Port& port) : port_(port) {}

void PrinterChannel::set_width(int width) {
  if (width < 1 || width > 255) raise(ErrorCode::kIllegalFunctionCall);
  width_ = static_cast<std::uint8_t>(width);
}

void PrinterChannel::print_items(const Items& items) {
  send_statement(items, false);
}

void PrinterChannel::print_line(const Items& items) {
  send_statement(items, true);
}

void PrinterChannel::finish() {
  record_.finished = false;
  take_window();
  if (resume_) {
    // The retry of a cut-off end of the job: the resumption first.
    open_port();
    std::vector<std::string_view> none;
    const WriteResult result = send(none);
    if (result.fault) raise(*result.fault);
  }
  if (const std::optional<ErrorCode> fault = port_.finish()) {
    if (at_line_ && !port_.holds_stream()) {
      Send at_end;
      at_end.start = tracker_.sent_count();
      due_ = Due{at_end, 0};
    }
    raise(*fault);
  }
  record_.finished = record_.began;
}

void PrinterChannel::close() {
  port_.close();
  // The job is over.
  pending_.reset();
  due_.reset();
  resume_.reset();
  tracker_ = ResumeTracker();
  at_line_ = false;
  opened_in_job_ = false;
}

void PrinterChannel::open_port() {
  if (!port_.is_open()) {
    if (const std::optional<ErrorCode> fault = port_.open()) raise(*fault);
  }
  if (!opened_in_job_) {
    opened_in_job_ = true;
    at_line_ = port_.continuation() == Port::Continuation::kAtLine;
  }
}

void PrinterChannel::take_window() {
  if (!due_) return;
  const std::uint64_t confirmed =
      confirmed_offset(due_->send, due_->accepted, port_.unconfirmed_at_retry());
  resume_ = tracker_.after_fault(confirmed, tracker_.sent_count());
  due_.reset();
}

std::uint64_t PrinterChannel::confirmed_offset(const Send& sent, std::size_t accepted,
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

WriteResult PrinterChannel::send(std::vector<std::string_view>& pieces) {
  Send sent;
  sent.start = tracker_.sent_count();
  std::string_view again;
  const bool resuming = resume_.has_value();
  if (resuming) {
    sent.from = resume_->from;
    sent.prefix = resume_->prefix.size();
    again = tracker_.held(resume_->from);
    sent.again = again.size();
    pieces.insert(pieces.begin(), {resume_->prefix, again});
  }
  record_.began = true;
  record_.finished = false;
  const WriteResult result = port_.write_pieces(pieces);
  const std::size_t before = sent.prefix + sent.again;
  WriteResult fresh{result.accepted > before ? result.accepted - before : 0, result.fault};
  record_.bytes += fresh.accepted;
  if (resuming && result.accepted >= before) resume_.reset();
  // The new bytes the port took join the job: the tracker follows them. When
  // the write went through, the port already says how far the printer surely
  // has them, so the tracker hears it as the bytes go in, kTrackerStep at a
  // time up to that point: it then holds at most a step and the line it ends
  // in, then the bytes not confirmed, however long a piece (a caption line of
  // 100 MB) is. After a fault every byte since the last confirmation is kept
  // for the retry, which asks the port's window then.
  const bool went_through = !result.fault && result.accepted >= before;
  const std::uint64_t confirmed =
      at_line_ && went_through ? confirmed_offset(sent, result.accepted, port_.unconfirmed()) : 0;
  std::size_t left = fresh.accepted;
  for (std::size_t i = resuming ? 2 : 0; i < pieces.size() && left > 0; ++i) {
    const std::string_view taken = pieces[i].substr(0, left);
    column_ = column_after(column_, taken);
    left -= taken.size();
    for (std::string_view rest = taken; at_line_ && !rest.empty();) {
      const std::uint64_t to_confirm =
          went_through && confirmed > tracker_.sent_count() ? confirmed - tracker_.sent_count() : 0;
      // The bytes not confirmed go in at once (the tracker makes room for all).
      const std::size_t step =
          to_confirm == 0 ? rest.size()
                          : static_cast<std::size_t>(std::min<std::uint64_t>(
                                {rest.size(), kTrackerStep, to_confirm}));
      tracker_.sent(rest.substr(0, step));
      if (to_confirm > 0) tracker_.confirmed(confirmed);
      rest.remove_prefix(step);
    }
  }
  if (at_line_) {
    if (!went_through) {
      if (!port_.holds_stream()) due_ = Due{sent, result.accepted};
      // A port that stops short without naming a fault still failed the byte.
      if (!fresh.fault) fresh.fault = ErrorCode::kDeviceIoError;
    } else {
      tracker_.confirmed(confirmed);
    }
  }
  return fresh;
}

void PrinterChannel::send_statement(const Items& items, bool end_line) {
  // The same statement again after a fault is the error trap's retry: it
  // goes on where the job stopped. Any other statement abandons the cut-off
  // one and is sent whole. Only a cut-off statement is remembered, and only
  // by the sizes and a hash of its items.
  std::vector<std::size_t> sizes;
  std::size_t hash = 0;
  if (pending_.has_value()) {
    sizes.reserve(items.size());
    for (const std::string& item : items) {
      sizes.push_back(item.size());
      hash = hash * 1000003U ^ std::hash<std::string>{}(item);
    }
    if (pending_->sizes != sizes || pending_->hash != hash || pending_->end_line != end_line) {
      pending_.reset();
    }
  }
  const std::uint8_t start_column = pending_.has_value() ? pending_->start_column : column_;
  const std::size_t done = pending_.has_value() ? pending_->done : 0;

  // The statement's bytes as pieces: the items as they are when the width
  // sets no limit, else laid out (and joined) by the column rules.
  static constexpr std::string_view kLineEnd = "\r\n";
  std::string laid_out;
  std::vector<std::string_view> pieces;
  if (width_ == kNoLimit) {
    pieces.reserve(items.size() + 3);
    for (const std::string& item : items) pieces.emplace_back(item);
    if (end_line) pieces.push_back(kLineEnd);
  } else {
    StatementLayout layout(width_, start_column);
    for (const std::string& item : items) layout.add_item(item);
    if (end_line) layout.add_line_end();
    laid_out = std::move(layout.bytes);
    pieces.emplace_back(laid_out);
  }
  // Drop what the port already took.
  std::size_t skip = done;
  std::size_t total = 0;
  std::size_t first = 0;
  while (first < pieces.size() && skip >= pieces[first].size()) skip -= pieces[first++].size();
  pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(first));
  if (!pieces.empty()) pieces.front().remove_prefix(skip);
  for (const std::string_view piece : pieces) total += piece.size();

  const auto keep_cut_off = [&](std::size_t now_done) {
    if (!pending_) {
      if (sizes.empty() && !items.empty()) {
        for (const std::string& item : items) {
          sizes.push_back(item.size());
          hash = hash * 1000003U ^ std::hash<std::string>{}(item);
        }
      }
      pending_.emplace(Pending{std::move(sizes), hash, end_line, start_column, 0});
    }
    pending_->done = now_done;
  };
  if (total == 0 && !resume_ && !due_) {  // a statement without bytes opens nothing
    pending_.reset();
    return;
  }
  take_window();
  try {
    open_port();
  } catch (const StepFailure&) {
    keep_cut_off(done);
    throw;
  }
  const WriteResult result = send(pieces);
  if (result.fault || result.accepted < total) {
    keep_cut_off(done + result.accepted);
    raise(result.fault.value_or(ErrorCode::kDeviceIoError));
  }
  pending_.reset();
}

}  // namespace kestravo
