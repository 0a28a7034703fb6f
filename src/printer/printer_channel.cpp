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

// A statement laid out as the bytes it sends and the column after each of them.
class StatementLayout {
 public:
  StatementLayout(std::uint8_t width, std::uint8_t column) : width_(width), column_(column) {}

  void add_item(const std::string& item) {
    if (width_ < kNoLimit && !fits(item.size())) add_line_end();
    for (const char c : item) {
      add_byte(c);
      // A printable byte that fills the line ends it.
      if (width_ < kNoLimit && static_cast<unsigned char>(c) >= 32 && column_ >= width_) {
        add_line_end();
      }
    }
  }

  void add_line_end() {
    add_byte(kCarriageReturn);
    add_byte(kLineFeed);
  }

  std::string bytes;
  std::vector<std::uint8_t> columns;

 private:
  // Whether an item of `size` bytes fits on the rest of the current line.
  bool fits(std::size_t size) const {
    if (column_ == 0) return true;
    return size < 256 && column_ <= width_ && size <= static_cast<std::size_t>(width_ - column_);
  }

  void add_byte(char c) {
    column_ = advance_column(column_, static_cast<unsigned char>(c));
    bytes.push_back(c);
    columns.push_back(column_);
  }

  std::uint8_t width_;
  std::uint8_t column_;
};

std::string image_command(char letter, std::uint16_t count) {
  // ESC letter nL nH: the column count, low byte first.
  return {kEscape, letter, static_cast<char>(count & 0xFF), static_cast<char>(count >> 8)};
}

}  // namespace

PrinterChannel::PrinterChannel(std::unique_ptr<Port> port) : port_(std::move(port)) {}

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

void PrinterChannel::close() {
  port_->close();
}

void PrinterChannel::send_statement(const Items& items, bool end_line) {
  // The same statement again after a fault is the error trap's retry: go on
  // from the first byte that did not reach the printer. Any other statement
  // abandons the cut-off one and is sent whole.
  if (pending_ == nullptr || pending_->items != items || pending_->end_line != end_line) {
    StatementLayout layout(width_, column_);
    for (const std::string& item : items) layout.add_item(item);
    if (end_line) layout.add_line_end();
    auto statement = std::make_unique<Pending>();
    statement->items = items;
    statement->end_line = end_line;
    statement->bytes = std::move(layout.bytes);
    statement->columns = std::move(layout.columns);
    pending_ = std::move(statement);
  }
  Pending& statement = *pending_;
  if (statement.sent == statement.bytes.size()) {  // a statement without bytes opens nothing
    pending_.reset();
    return;
  }
  if (!port_->is_open()) {
    if (const std::optional<ErrorCode> fault = port_->open()) raise(*fault);
  }
  const std::string_view rest = std::string_view(statement.bytes).substr(statement.sent);
  const WriteResult result = port_->write(rest);
  const std::size_t accepted = result.accepted < rest.size() ? result.accepted : rest.size();
  statement.sent += accepted;
  if (statement.sent > 0) column_ = statement.columns[statement.sent - 1];
  if (statement.sent < statement.bytes.size()) {
    // A port that stops short without naming a fault still failed the byte.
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
