#include "printer/printer_channel.h"

#include <utility>

namespace kestravo {

namespace {

constexpr std::uint8_t kNoLimit = 255;
constexpr char kCarriageReturn = 13;
constexpr char kLineFeed = 10;
constexpr char kBackspace = 8;
constexpr char kEscape = 27;

// The column after byte b has been printed at column `column`.
std::uint8_t advance_column(std::uint8_t column, unsigned char b) {
  if (b >= 32) return static_cast<std::uint8_t>(column + 1);  // 255 wraps to 0
  if (b == kCarriageReturn) return 0;
  if (b == kBackspace) return column == 0 ? 0 : column - 1;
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

std::string image_command(char letter, std::uint16_t count) {
  // ESC letter nL nH: the column count, low byte first.
  return {kEscape, letter, static_cast<char>(count & 0xFF), static_cast<char>(count >> 8)};
}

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
  if (const std::optional<ErrorCode> fault = port_.finish()) raise(*fault);
}

void PrinterChannel::close() {
  port_.close();
}

void PrinterChannel::send_statement(const Items& items, bool end_line) {
  // The same statement again after a fault is the error trap's retry: go on
  // from the first byte that did not reach the printer. Any other statement
  // abandons the cut-off one and is sent whole. Only a cut-off statement is
  // kept; one that goes through whole leaves no copy behind.
  if (pending_.has_value() && (pending_->items != items || pending_->end_line != end_line)) {
    pending_.reset();
  }
  std::string fresh;
  if (!pending_) {
    StatementLayout layout(width_, column_);
    for (const std::string& item : items) layout.add_item(item);
    if (end_line) layout.add_line_end();
    fresh = std::move(layout.bytes);
  }
  const std::string& bytes = pending_.has_value() ? pending_->bytes : fresh;
  const std::size_t sent = pending_.has_value() ? pending_->sent : 0;
  // Keeps the statement, cut off after `now_sent` bytes, for the retry.
  const auto keep_cut_off = [&](std::size_t now_sent) {
    if (!pending_) {
      pending_.emplace(Pending{items, end_line, std::move(fresh), 0});
    }
    pending_->sent = now_sent;
  };
  if (sent == bytes.size()) {  // a statement without bytes opens nothing
    pending_.reset();
    return;
  }
  if (!port_.is_open()) {
    if (const std::optional<ErrorCode> fault = port_.open()) {
      keep_cut_off(sent);
      raise(*fault);
    }
  }
  const std::string_view rest = std::string_view(bytes).substr(sent);
  const WriteResult result = port_.write(rest);
  const std::size_t accepted = result.accepted < rest.size() ? result.accepted : rest.size();
  // The column moves with the bytes that reached the printer, from where the
  // last byte before them left it.
  for (const char c : rest.substr(0, accepted)) {
    column_ = advance_column(column_, static_cast<unsigned char>(c));
  }
  if (accepted < rest.size()) {
    // A port that stops short without naming a fault still failed the byte.
    keep_cut_off(sent + accepted);
    raise(result.fault.value_or(ErrorCode::kDeviceIoError));
  }
  pending_.reset();
}

std::string cmd_line_spacing(std::uint8_t n) {
  // ESC A n: line spacing n/72 inch.
  return {kEscape, 'A', static_cast<char>(n)};
}

std::string cmd_image_60(std::uint16_t count) {
  return image_command('K', count);
}

std::string cmd_image_120(std::uint16_t count) {
  return image_command('L', count);
}

std::string cmd_reset() {
  // ESC @
  return {kEscape, '@'};
}

}  // namespace kestravo
