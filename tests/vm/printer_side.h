// The printer's side of the two kernel printer drivers inside the test
// machine: what a real printer would do, played by this program.
//
// UsbPrinter: the USB printer function of the gadget drivers, whose host side
// is the usblp driver's /dev/usb/lp0. What is read from /dev/g_printer0 is
// what the printer got. The function holds one transfer at a time (its queue
// is one request long): while nobody reads, usblp's next transfer cannot
// finish, which is what a printer that stops taking bytes looks like to the
// driver. A thread reads, at full speed or at a set rate, and stops taking
// bytes when told; the status that usblp's LPGETSTATUS reads is set here; and
// the gadget is unplugged and plugged in again through its UDC file.
//
// Reading "whole transfers" (full speed) matters for the faults: each read
// then empties the function's buffer, so when the reader stops, nothing the
// driver confirmed is left unread in the printer; unplugging then loses only
// what the driver had not confirmed.
//
// ParallelLoopback: the lp driver's /dev/lp0 goes to QEMU's parallel port,
// whose character device the host relays to the second serial line; what is
// read from /dev/ttyS1 is what the parallel printer got. It always takes bytes at
// full speed: QEMU's parallel port has no paper, off-line or fault signals,
// and a character device that stops taking bytes stops the whole machine.
//
// Errors: calls that touch the system return false with a reason in *why;
// nothing throws.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace kestravo::vm {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bytes a printer received, filled by a reading thread.
class ReceivedBytes {
 public:
  void append(const char* bytes, std::size_t n);
  std::string snapshot() const;
  std::size_t size() const;
  // Waits until at least n bytes arrived, or the timeout passed (false).
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until no byte arrived for `quiet` (true), or the timeout passed.
  bool wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string bytes_;
  Clock::time_point last_arrival_ = Clock::now();
};

class UsbPrinter {
 public:
  static constexpr const char* kPrinterNode = "/dev/g_printer0";
  static constexpr const char* kHostNode = "/dev/usb/lp0";
  // Status bits as LPGETSTATUS reports them.
  static constexpr std::uint8_t kPaperEmpty = 0x20;
  static constexpr std::uint8_t kSelected = 0x10;
  static constexpr std::uint8_t kNotError = 0x08;
  static constexpr std::uint8_t kAllWell = kSelected | kNotError;

  // gadget: the gadget's configfs folder (its UDC file is unplugged and plugged).
  explicit UsbPrinter(std::string gadget);
  ~UsbPrinter();
  UsbPrinter(const UsbPrinter&) = delete;
  UsbPrinter& operator=(const UsbPrinter&) = delete;

  // Opens the printer side and starts taking bytes at full speed.
  bool start(std::string* why);
  // 0: full speed, whole transfers at a time; otherwise about this many
  // bytes a second, a few at a time.
  void set_rate(int bytes_per_second);
  // Stops taking bytes once `total` bytes have arrived in all (at once when
  // that many already have); take() goes on.
  void stop_at(std::size_t total);
  void take();
  // True once the reader has stopped and reads no more.
  bool wait_stopped(std::chrono::milliseconds timeout);
  bool set_status(std::uint8_t status, std::string* why);
  // Unplugs the printer (the reader stops first) and waits for usblp's node
  // to go; plug() binds it again, waits for the node and opens the printer
  // side again, still stopped until take().
  bool unplug(std::string* why);
  bool plug(std::string* why);

  ReceivedBytes& received() { return received_; }

 private:
  void read_loop();
  bool open_printer_side(std::string* why);
  // Wakes the reader from its poll (it then looks at what it should do).
  void interrupt_reader();
  // Whether the reader should read now; under mutex_.
  bool wants_bytes() const;

  std::string gadget_;
  ReceivedBytes received_;
  std::mutex mutex_;
  std::condition_variable wake_;
  UniqueFd fd_;       // the printer side, /dev/g_printer0
  UniqueFd wake_fd_;  // an eventfd that interrupt_reader() writes
  int rate_ = 0;
  std::size_t stop_at_ = SIZE_MAX;
  bool taking_ = true;  // false after take() is withdrawn by stop_at or unplug
  bool idle_ = false;   // the reader is waiting, not inside poll or read
  bool quit_ = false;
  std::thread reader_;
};

class ParallelLoopback {
 public:
  static constexpr const char* kPrinterNode = "/dev/lp0";
  static constexpr const char* kLoopbackLine = "/dev/ttyS1";

  ParallelLoopback() = default;
  ~ParallelLoopback();
  ParallelLoopback(const ParallelLoopback&) = delete;
  ParallelLoopback& operator=(const ParallelLoopback&) = delete;

  bool start(std::string* why);
  ReceivedBytes& received() { return received_; }

 private:
  void read_loop();

  ReceivedBytes received_;
  UniqueFd fd_;
  UniqueFd stop_;  // an eventfd written to end the reader
  std::thread reader_;
};

}  // namespace kestravo::vm
