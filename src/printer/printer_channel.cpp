#include "printer/printer_channel.h"

#include <cstring>
#include <span>
#include <utility>

namespace kestravo {

namespace {

constexpr std::uint8_t kNoLimit = 255;
constexpr char kCarriageReturn = 13;
constexpr char kLineFeed = 10;
constexpr char kBackspace = 8;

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

void PrinterChannel::print_items(const Items& items, int attempt) {
  send_statement(items, false, attempt);
}

void PrinterChannel::print_line(const Items& items, int attempt) {
  send_statement(items, true, attempt);
}

void PrinterChannel::finish() {
  record_.finished = false;
  resume_.before_retry(port_);
  if (resume_.resuming()) {
    // The retry of a cut-off end of the job: the resumption first.
    open_port();
    const WriteResult result = send({});
    if (result.fault) raise(*result.fault);
  }
  if (const std::optional<ErrorCode> fault = port_.finish()) {
    resume_.finish_failed();
    raise(*fault);
  }
  record_.finished = record_.began;
}

void PrinterChannel::close() {
  port_.close();
  // The job is over.
  resume_ = JobResume();
}

void PrinterChannel::open_port() {
  if (!port_.is_open()) {
    if (const std::optional<ErrorCode> fault = port_.open()) raise(*fault);
  }
  resume_.opened(port_);
}

WriteResult PrinterChannel::send(std::span<const std::string_view> pieces) {
  record_.began = true;
  record_.finished = false;
  const WriteResult result = resume_.write(port_, pieces);
  record_.bytes += result.accepted;
  std::size_t left = result.accepted;
  for (std::size_t i = 0; i < pieces.size() && left > 0; ++i) {
    const std::string_view taken = pieces[i].substr(0, left);
    column_ = column_after(column_, taken);
    left -= taken.size();
  }
  return result;
}

void PrinterChannel::send_statement(const Items& items, bool end_line, int attempt) {
  // The error trap's retry of a cut-off statement goes on where the job
  // stopped; a new statement abandons the cut-off one and is sent whole.
  const std::optional<JobResume::CutOff> cut_off = resume_.statement(attempt);
  const std::uint8_t start_column = cut_off ? cut_off->start_column : column_;
  const std::size_t done = cut_off ? cut_off->done : 0;

  // The statement's bytes as pieces: the items as they are when the width
  // sets no limit, else laid out (and joined) by the column rules.
  static constexpr std::string_view kLineEnd = "\r\n";
  std::string laid_out;
  std::vector<std::string_view> pieces;
  if (width_ == kNoLimit) {
    pieces.reserve(items.size() + 1);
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

  // After a fault the port says first how the job goes on.
  resume_.before_retry(port_);
  if (total == 0 && !resume_.resuming()) {  // a statement without bytes opens nothing
    resume_.statement_done();
    return;
  }
  try {
    open_port();
  } catch (const StepFailure&) {
    resume_.cut_off(start_column, done);
    throw;
  }
  const WriteResult result = send(pieces);
  if (result.fault || result.accepted < total) {
    resume_.cut_off(start_column, done + result.accepted);
    raise(result.fault.value_or(ErrorCode::kDeviceIoError));
  }
  resume_.statement_done();
}

}  // namespace kestravo
