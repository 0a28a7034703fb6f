// Fuzz target for the printer channel: print statements sent through a port
// that fails at fuzzer-chosen bytes, each failed statement issued again as the
// error trap's retry does, compared with the same statements sent through a
// port that never fails.
//
// Input layout:
//   byte 0      the line width to start with (0 means 255)
//   byte 1      bits 0-2: how many byte faults follow; bits 3-4: how many
//               times the open fails; bit 5: the port closes itself at a
//               fault (as a FIFO whose reader went away does)
//   per fault   two bytes, the index of the failing byte in the printer's
//               stream, low byte first; one byte, bits 0-2 the fault, bits
//               4-5 how many times it strikes (1-4)
//   statements  one header byte: bit 0 the statement ends the line; bit 1 a
//               width change comes first (the next byte, 0-255, 0 and values
//               the channel refuses included); bits 2-4 the number of items.
//               An item is one length byte: below 128, that many bytes follow;
//               otherwise one byte follows, repeated (length - 127) * 8 times.
//
// Checked: after every statement the faulty printer has received exactly the
// bytes of the fault-free one, each byte once and in order, and both channels
// stand at the same column; while a statement is failing, the faulty printer
// has received only a beginning of those bytes; every fault is the one armed;
// a width the channel refuses raises Illegal function call on both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/error_code.h"
#include "printer/fake_port.h"
#include "printer/printer_channel.h"

namespace {

using kestravo::ErrorCode;
using kestravo::Items;
using kestravo::PrinterChannel;
using kestravo::RecordingPort;
using kestravo::StepFailure;
using kestravo::WriteResult;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr ErrorCode kFaults[] = {
    ErrorCode::kDeviceTimeout,    ErrorCode::kDeviceFault,  ErrorCode::kOutOfPaper,
    ErrorCode::kDeviceIoError,    ErrorCode::kDiskFull,     ErrorCode::kDeviceUnavailable,
    ErrorCode::kPermissionDenied, ErrorCode::kDiskNotReady,
};

// A recording port that, when asked to, closes itself at every fault.
class ClosingPort : public RecordingPort {
 public:
  explicit ClosingPort(bool close_at_fault) : close_at_fault_(close_at_fault) {}
  WriteResult write(std::string_view bytes) override {
    WriteResult result = RecordingPort::write(bytes);
    if (result.fault && close_at_fault_) close();
    return result;
  }

 private:
  bool close_at_fault_;
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t next() { return empty() ? 0 : data_[at_++]; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::optional<ErrorCode> set_width(PrinterChannel& channel, int width) {
  try {
    channel.set_width(width);
    return std::nullopt;
  } catch (const StepFailure& failure) {
    return failure.code();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const int width = in.next();
  const std::uint8_t setup = in.next();

  ClosingPort faulty_printer((setup & 0x20) != 0);
  RecordingPort clean_printer;
  std::set<ErrorCode> armed;
  int strikes = 0;  // faults armed in all, an upper bound on the retries
  if (const int open_faults = (setup >> 3) & 3) {
    faulty_printer.fail_open(ErrorCode::kDeviceUnavailable, open_faults);
    armed.insert(ErrorCode::kDeviceUnavailable);
    strikes += open_faults;
  }
  for (int n = setup & 7; n > 0; --n) {
    const std::size_t low = in.next();
    const std::size_t index = low | (static_cast<std::size_t>(in.next()) << 8);
    const std::uint8_t kind = in.next();
    const ErrorCode code = kFaults[kind & 7];
    const int times = ((kind >> 4) & 3) + 1;
    faulty_printer.fail_at(index, code, times);
    armed.insert(code);
    strikes += times;
  }
  PrinterChannel faulty(faulty_printer);
  PrinterChannel clean(clean_printer);
  const int start_width = width == 0 ? 255 : width;
  check(!set_width(faulty, start_width) && !set_width(clean, start_width));

  while (!in.empty()) {
    const std::uint8_t header = in.next();
    if (header & 2) {
      const int new_width = in.next();
      const std::optional<ErrorCode> refused = set_width(faulty, new_width);
      check(refused == set_width(clean, new_width));
      check(!refused || *refused == ErrorCode::kIllegalFunctionCall);
      check(faulty.width() == clean.width());
    }
    Items items((header >> 2) & 7);
    for (std::string& item : items) {
      const std::uint8_t length = in.next();
      if (length < 128) {
        for (int k = 0; k < length && !in.empty(); ++k)
          item.push_back(static_cast<char>(in.next()));
      } else {
        item.assign(static_cast<std::size_t>(length - 127) * 8, static_cast<char>(in.next()));
      }
    }
    const bool end_line = header & 1;
    if (end_line) {
      clean.print_line(items);
    } else {
      clean.print_items(items);
    }
    // The error trap's retry: the same statement again until it goes through.
    for (int attempt = 1;; ++attempt) {
      check(attempt <= strikes + 1);
      try {
        if (end_line) {
          faulty.print_line(items, attempt);
        } else {
          faulty.print_items(items, attempt);
        }
        break;
      } catch (const StepFailure& failure) {
        check(armed.count(failure.code()) == 1);
        check(clean_printer.received.starts_with(faulty_printer.received));
      }
    }
    check(faulty_printer.received == clean_printer.received);
    check(faulty.column() == clean.column());
  }
  return 0;
}
