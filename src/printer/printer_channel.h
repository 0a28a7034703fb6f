// The printer channel: print statements (ordered lists of byte-string items,
// optionally closed by the line end 13 10) sent as a raw byte stream, with
// the line width and column rules; and the ESC/P command builders.
//
// Errors: every failure throws StepFailure with its ErrorCode. A statement
// cut off by a fault is remembered: when the same statement is issued again
// (the error trap's retry) it continues with the first byte that did not
// reach the printer, so no byte reaches the printer twice.
//
// The channel does not own its port: whoever makes the port (the program)
// keeps it for as long as the channel lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "printer/port.h"

namespace kestravo {

using Items = std::vector<std::string>;

class PrinterChannel {
 public:
  explicit PrinterChannel(Port& port);

  // 1 to 255 (255: no limit); anything else raises ErrorCode 5.
  void set_width(int width);
  // One statement that does not end the printer line.
  void print_items(const Items& items);
  // One statement that ends the line: the items, then 13 10.
  void print_line(const Items& items = {});
  // The end of the job: waits until the printer has taken everything sent.
  // A step like a statement: a fault raises its ErrorCode, and calling it
  // again (the retry) sends first what the printer did not take.
  void finish();
  // Closes the device if it is open; sends nothing.
  void close();

  int width() const { return width_; }
  int column() const { return column_; }
  Port& port() { return port_; }

 private:
  void send_statement(const Items& items, bool end_line);

  Port& port_;
  std::uint8_t width_ = 80;
  std::uint8_t column_ = 0;
  // The statement cut off by the last fault, and how far it got.
  struct Pending {
    Items items;
    bool end_line = false;
    std::string bytes;     // what the whole statement sends
    std::size_t sent = 0;  // how many of them reached the printer
  };
  std::optional<Pending> pending_;
};

// ESC A n: line spacing n/72 inch.
std::string cmd_line_spacing(std::uint8_t n);
// ESC K nL nH: count columns at 60 dpi.
std::string cmd_image_60(std::uint16_t count);
// ESC L nL nH: count columns at 120 dpi.
std::string cmd_image_120(std::uint16_t count);
// ESC @: printer reset.
std::string cmd_reset();

}  // namespace kestravo
