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
// SerialPrinter: a serial printer on the guest's 8250 driver. The program
// prints to /dev/ttyS2; QEMU's character devices of ttyS2 and ttyS3 are
// crossed over on the host (a relay each way), so what is read from
// /dev/ttyS3 is what the printer got, and what is written to it (XON,
// XOFF) reaches ttyS2's input, where the line discipline stops and starts
// the output (IXON). Both lines run raw at 115200 baud with CLOCAL; ttyS3
// reads with IXON off, so the job's own 0x11 and 0x13 bytes are data. The
// printer stops (XOFF) once a given count has arrived, or reads slowly (XOFF
// after each chunk, XON a pause later), and keeps reading what was already
// on its way; ttyS2 is hung up (TIOCVHANGUP, the driver's own hang-up:
// queue and FIFO dropped, the program's descriptor dead) when told.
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

class SerialPrinter {
 public:
  static constexpr const char* kPrinterNode = "/dev/ttyS2";
  static constexpr const char* kPrinterSide = "/dev/ttyS3";

  SerialPrinter() = default;
  ~SerialPrinter();
  SerialPrinter(const SerialPrinter&) = delete;
  SerialPrinter& operator=(const SerialPrinter&) = delete;

  // Sets both lines and starts reading at full speed.
  bool start(std::string* why);
  // Full speed again, the line open (XON), no stop set.
  bool reset(std::string* why);
  // Sends XOFF once `total` bytes have arrived in all.
  void stop_at(std::size_t total);
  // XOFF after every `chunk` bytes, XON `pause` later; 0: no pacing.
  void set_pacing(std::size_t chunk, std::chrono::milliseconds pause);
  // Holds the line (XOFF) for `hold` once `total` bytes have arrived.
  void hold_at(std::size_t total, std::chrono::milliseconds hold);
  bool xon(std::string* why);
  // True once the stop (stop_at) has been sent.
  bool wait_stopped(std::chrono::milliseconds timeout);
  // Hangs ttyS2 up and lets go of it; open_line() takes it again with its
  // settings (after the program has let go of its dead descriptor).
  bool hang_up(std::string* why);
  bool open_line(std::string* why);

  ReceivedBytes& received() { return received_; }

 private:
  void read_loop();
  bool send_flow(char byte);

  ReceivedBytes received_;
  UniqueFd line_;  // ttyS2, held for its settings and the hang-up
  UniqueFd fd_;    // ttyS3, the printer's side
  UniqueFd stop_;  // an eventfd written to end the reader
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::size_t stop_at_ = SIZE_MAX;
  bool stopped_ = false;
  std::size_t chunk_ = 0;
  std::chrono::milliseconds pause_{0};
  std::size_t hold_at_ = SIZE_MAX;
  std::chrono::milliseconds hold_{0};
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
