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
// prints to /dev/ttyS2, whose UART is put in loopback (TIOCM_LOOP: QEMU's
// 16550 hands each byte it sends to its own receiver), so what is read from
// /dev/ttyS2 here is what left the line: the kernel's queue and the UART's
// FIFO lie before it, as before a printer at the far end. The printer holds
// the line as an XOFF does, through the line discipline's own stop and start
// (tcflow TCOOFF, TCOON: what an XOFF and an XON received make it do), once
// a given count has arrived, or reads slowly (the line open for a short time
// in every period: what comes back lags what was sent by a few kilobytes
// in the guest, so a pace by counts would come too late); and the line is
// hung up (TIOCVHANGUP, the driver's
// own hang-up: its queue and FIFO dropped, the program's descriptor dead)
// when told. A printer at the far end of a QEMU character device could not
// stop the line in time: QEMU's UART sends as fast as the guest feeds it,
// and the pipes between hold more than a whole job. The line runs raw at
// 115200 baud with CLOCAL and without IXON, so that the job's own 0x11 and
// 0x13 bytes coming back are data.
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

#include "base/clock.h"
#include "base/unique_fd.h"

namespace kestravo::vm {

using namespace std::chrono_literals;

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

  SerialPrinter() = default;
  ~SerialPrinter();
  SerialPrinter(const SerialPrinter&) = delete;
  SerialPrinter& operator=(const SerialPrinter&) = delete;

  // Takes the line (loopback, its settings) and starts reading.
  bool start(std::string* why);
  // Full speed again, the line started, no stop set.
  bool reset(std::string* why);
  // Stops the line once `total` bytes have arrived in all.
  void stop_at(std::size_t total);
  // The line open for `open`, then held for `held`, over and over; open
  // 0: no pacing.
  void set_pacing(std::chrono::milliseconds open, std::chrono::milliseconds held);
  bool start_line(std::string* why);
  // The bytes the line's kernel queue holds (TIOCOUTQ), -1 when unknown.
  int queued();
  // True once the stop (stop_at) has been made.
  bool wait_stopped(std::chrono::milliseconds timeout);
  // Hangs the line up, ending the reader; start() takes it again (once the
  // program has let go of its dead descriptor).
  bool hang_up(std::string* why);

  ReceivedBytes& received() { return received_; }

 private:
  void read_loop();
  void end_reader();

  ReceivedBytes received_;
  UniqueFd line_;  // ttyS2: what left the line is read here
  UniqueFd stop_;  // an eventfd written to end the reader
  UniqueFd pace_;  // an eventfd written when the pace changes
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::size_t stop_at_ = SIZE_MAX;
  bool stopped_ = false;
  std::chrono::milliseconds open_{0};
  std::chrono::milliseconds held_{0};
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
