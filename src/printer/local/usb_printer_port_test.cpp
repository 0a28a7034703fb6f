// The device port's logic for a USB printer, against a fake of the USB
// printer driver behind the port's system calls: transfers that the driver
// takes and confirms later, a printer that stops completing them, and a
// printer unplugged (switched off) and plugged in again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/lp.h>
#include <linux/major.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "printer/local/device_calls.h"
#include "printer/local/local_ports.h"
#include "printer/local/usb_ledger.h"
#include "printer/printer_channel.h"

namespace kestravo {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kTransferSize = 8192;  // the driver's largest transfer
constexpr int kStatusReady = 0x18;           // selected, no fault
constexpr int kStatusPaperOut = 0x38;

// A USB printer as its driver shows it through the port's system calls. A
// write takes at most one transfer and returns at once; the transfer
// completes (its bytes reach the printer) when the printer takes bytes and
// the port next polls or writes, and the driver refuses a write (EAGAIN)
// while one is in flight. Unplugging cancels the transfer in flight, the open
// file answers ENODEV and POLLHUP from then on and the node vanishes; plugging
// in again makes a new node. The descriptors handed out are real (/dev/null),
// so that the port can close them.
class FakeUsbPrinter final : public DeviceCalls {
 public:
  // The port's settings with this printer's virtual clock, which a wait for
  // a transfer that is never confirmed moves on to the deadline.
  PortSettings settings(milliseconds deadline) { return PortSettings{deadline, -1, &time}; }
  VirtualTime time;
  std::string printed;  // the bytes of every completed transfer, in order
  bool taking = true;   // whether the printer completes transfers
  int status = kStatusReady;
  bool status_answers = true;  // false: LPGETSTATUS fails with EIO
  // Unplugged right after the driver took the transfer holding the byte
  // with this index of the stream it was handed.
  std::optional<std::size_t> unplug_after;

  // Unplugged during the port's next wait, the driver not yet told: the
  // transfer in flight is cancelled, poll says writable without POLLHUP,
  // writes fail with EIO and the status cannot be read, as usblp does in the
  // moment before it learns of the unplug. unplug() then completes it.
  bool unplug_unnoticed_at_wait = false;
  // How many writes the driver still accepts in that moment (each transfer
  // cancelled at once) before it fails them with EIO.
  int accepted_while_unnoticed = 0;

  void unplug() {
    present_ = false;
    in_flight_.clear();
  }
  void plug() {
    present_ = true;
    unnoticed_ = false;
    ++node_;
  }
  int opens = 0;  // opens for writing

  int open(const std::string&, int flags, mode_t) override {
    if (!present_) {
      errno = ENOENT;
      return -1;
    }
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    node_of_[fd] = node_;
    if (!(flags & O_PATH)) ++opens;
    return fd;
  }
  int fstat(int fd, struct stat& status_out) override {
    describe(node_of_[fd], status_out);
    return 0;
  }
  int stat(const std::string&, struct stat& status_out) override {
    if (!present_) {
      errno = ENOENT;
      return -1;
    }
    describe(node_, status_out);
    return 0;
  }
  ssize_t write(int fd, std::string_view bytes) override {
    if (!current(fd)) {
      errno = ENODEV;
      return -1;
    }
    if (unnoticed_) {
      if (accepted_while_unnoticed > 0) {
        --accepted_while_unnoticed;
        return static_cast<ssize_t>(std::min(bytes.size(), kTransferSize));
      }
      errno = EIO;
      return -1;
    }
    complete();
    if (!in_flight_.empty()) {
      errno = EAGAIN;
      return -1;
    }
    in_flight_ = bytes.substr(0, kTransferSize);
    handed_ += in_flight_.size();
    if (unplug_after && handed_ > *unplug_after) {
      unplug_after.reset();
      const auto taken = static_cast<ssize_t>(in_flight_.size());
      unplug();
      return taken;
    }
    return static_cast<ssize_t>(in_flight_.size());
  }
  WaitResult wait(int fd, short, Clock::time_point deadline, short* revents) override {
    short ready = POLLOUT;
    if (unplug_unnoticed_at_wait && current(fd) && !in_flight_.empty()) {
      unplug_unnoticed_at_wait = false;
      in_flight_.clear();
      unnoticed_ = true;
    }
    if (!current(fd)) {
      ready |= POLLHUP;
    } else if (!unnoticed_) {
      complete();
      if (!in_flight_.empty()) {
        time.sleep_until(deadline);  // as poll blocks: no transfer completes
        return WaitResult::kTimedOut;
      }
    }
    if (revents != nullptr) *revents = ready;
    return WaitResult::kReady;
  }
  int ioctl_int(int fd, unsigned long request, int& value) override {
    if (!current(fd)) {
      errno = ENODEV;
      return -1;
    }
    if (request != LPGETSTATUS) {
      errno = ENOTTY;
      return -1;
    }
    if (unnoticed_ || !status_answers) {
      errno = EIO;
      return -1;
    }
    value = status;
    return 0;
  }

 private:
  void describe(int node, struct stat& status_out) const {
    status_out = {};
    status_out.st_mode = S_IFCHR | 0660;
    status_out.st_rdev = makedev(USB_CHAR_MAJOR, 0);
    status_out.st_dev = 5;
    status_out.st_ino = static_cast<ino_t>(node);
  }
  bool current(int fd) const {
    const auto found = node_of_.find(fd);
    return present_ && found != node_of_.end() && found->second == node_;
  }
  void complete() {
    if (!taking) return;
    printed += in_flight_;
    in_flight_.clear();
  }

  bool present_ = true;
  bool unnoticed_ = false;  // unplugged, and the driver does not know yet
  int node_ = 1;
  std::map<int, int> node_of_;
  std::string in_flight_;
  std::size_t handed_ = 0;
};

// Bytes in which a lost or doubled stretch shows.
std::string counting_bytes(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
  return bytes;
}

template <typename Step>
int code_of(Step step) {
  try {
    step();
  } catch (const StepFailure& failure) {
    return static_cast<int>(failure.code());
  }
  return 0;
}

constexpr milliseconds kShortDeadline{40};

// What the port said of a fault against what the printer really got: it has
// every byte before the window and at most the bytes taken (the window
// covers every amount that may have arrived), in order, each once.
void expect_window_covers(const Port& port, const std::string& taken,
                          const FakeUsbPrinter& printer) {
  ASSERT_TRUE(port.unconfirmed().has_value()) << "a printer device continues at the line";
  const std::uint64_t unconfirmed = *port.unconfirmed();
  ASSERT_LE(unconfirmed, taken.size());
  EXPECT_GE(printer.printed.size(), taken.size() - unconfirmed) << "the window misses bytes";
  EXPECT_LE(printer.printed.size(), taken.size());
  EXPECT_TRUE(taken.starts_with(printer.printed)) << "bytes out of order or twice";
  EXPECT_LE(unconfirmed, UsbLedger::kSilentTransfers * UsbLedger::kTransferSize)
      << "the window is a few transfers, never the whole job";
}

// Writes `bytes`, counting what the port took into *taken; the fault's code.
int write_counting(Port& port, std::string_view bytes, std::string* taken) {
  const WriteResult result = port.write(bytes);
  taken->append(bytes.substr(0, result.accepted));
  return result.fault ? static_cast<int>(*result.fault) : 0;
}

TEST(UsbPrinterPort, UnpluggedPartWayGivesAWindowThatCoversWhatArrived) {
  const std::string first = counting_bytes(3000, 1);
  const std::string second = counting_bytes(30000, 2);
  struct {
    const char* name;
    std::size_t unplug_after;  // index in the stream of the byte whose transfer is cut
  } cases[] = {
      {"part-way through a write", 3000 + 10000},
      {"the write before's last transfer still in flight", 2999},
      {"the job's last transfer in flight at its end", 3000 + 29999},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FakeUsbPrinter printer;
    printer.unplug_after = row.unplug_after;
    const auto port = make_device_port("/dev/usb/lp0", printer.settings(kShortDeadline), printer);
    ASSERT_FALSE(port->open().has_value());
    EXPECT_TRUE(port->unconfirmed().has_value()) << "a printer device continues at the line";
    std::string taken;
    int code = write_counting(*port, first, &taken);
    if (code == 0) code = write_counting(*port, second, &taken);
    if (code == 0) {
      const std::optional<ErrorCode> fault = port->finish();
      code = fault ? static_cast<int>(*fault) : 0;
    }
    EXPECT_EQ(code, 24) << "message A when it went away";
    EXPECT_FALSE(port->is_open()) << "the device that went away is let go";
    expect_window_covers(*port, taken, printer);
    // ENTER while away gives the same fault; plugged in, the retry opens the
    // new node.
    EXPECT_EQ(port->write("x").fault, ErrorCode::kDeviceTimeout);
    printer.plug();
    EXPECT_EQ(port->write("x").accepted, 1u);
    EXPECT_FALSE(port->finish().has_value());
    EXPECT_EQ(printer.opens, 2);
  }
}

TEST(UsbPrinterPort, UnpluggedBeforeTheDriverKnowsIsNeitherAConfirmationNorADeviceError) {
  const std::string first = counting_bytes(100, 6);
  const std::string second = counting_bytes(20000, 7);
  // Writes the driver still accepts after the cancelled transfer, before it
  // fails them with EIO (both measured on usblp).
  for (const int accepted : {0, 1, 2}) {
    SCOPED_TRACE(accepted);
    FakeUsbPrinter printer;
    const auto port = make_device_port("/dev/usb/lp0", printer.settings(kShortDeadline), printer);
    ASSERT_FALSE(port->open().has_value());
    printer.taking = false;
    std::string taken;
    ASSERT_EQ(write_counting(*port, first, &taken), 0);  // taken, still in flight
    // Unplugged while the port waits for room: writable without the status
    // answering confirms nothing, neither do writes accepted after it, and
    // the EIO without a status is the printer gone (message A), not a
    // device error (57, message B).
    printer.unplug_unnoticed_at_wait = true;
    printer.accepted_while_unnoticed = accepted;
    EXPECT_EQ(write_counting(*port, second, &taken), 24);
    EXPECT_FALSE(port->is_open());
    expect_window_covers(*port, taken, printer);
    EXPECT_GE(port->unconfirmed(), first.size()) << "the cancelled transfer is in the window";
  }
}

TEST(UsbPrinterPort, LastTransferNotConfirmedAtTheEndIsAFaultOfTheLastStatement) {
  FakeUsbPrinter printer;
  const auto port = make_device_port("/dev/usb/lp0", printer.settings(kShortDeadline), printer);
  ASSERT_FALSE(port->open().has_value());
  const std::string job = counting_bytes(20000, 3);
  std::string taken;
  ASSERT_EQ(write_counting(*port, job, &taken), 0);
  // Out of paper with the last transfer in flight: the end of the job
  // waits for it, and at the deadline the status names the fault.
  printer.taking = false;
  printer.status = kStatusPaperOut;
  EXPECT_EQ(port->finish(), ErrorCode::kOutOfPaper);
  expect_window_covers(*port, taken, printer);
  EXPECT_GT(port->unconfirmed(), 0u);
  EXPECT_EQ(port->finish(), ErrorCode::kOutOfPaper) << "ENTER waits again";
  EXPECT_TRUE(port->is_open());
  // Paper again: the retry sees the transfer through.
  printer.taking = true;
  printer.status = kStatusReady;
  EXPECT_FALSE(port->finish().has_value());
  EXPECT_TRUE(printer.printed == job);
}

TEST(UsbPrinterPort, PrinterSwitchedOffAndOnWhileStalledIsOpenedAgainAtTheRetry) {
  FakeUsbPrinter printer;
  const auto port = make_device_port("/dev/usb/lp0", printer.settings(kShortDeadline), printer);
  ASSERT_FALSE(port->open().has_value());
  const std::string job = counting_bytes(30000, 4);
  // The printer stops completing transfers part-way: not ready (off line).
  printer.status = 0x08;
  std::string taken;
  ASSERT_EQ(write_counting(*port, counting_bytes(100, 5), &taken), 0);
  printer.taking = false;
  EXPECT_EQ(write_counting(*port, job, &taken), 24);
  expect_window_covers(*port, taken, printer);
  // Still in place at the retry: the driver keeps the stalled transfer and
  // delivers it, so nothing is lost.
  EXPECT_EQ(port->after_fault(), (Continuation{Continuation::From::kLine, 0}));
  // Switched off and on before ENTER: the transfer in flight is gone, and
  // the path names a new node. The retry opens that.
  printer.unplug();
  printer.plug();
  const Continuation after_replug = port->after_fault();
  EXPECT_EQ(after_replug.from, Continuation::From::kLine);
  EXPECT_GT(after_replug.in_doubt, 0u) << "the cancelled transfer is in doubt";
  expect_window_covers(*port, taken, printer);
  printer.taking = true;
  EXPECT_EQ(port->write(job).accepted, job.size());
  EXPECT_FALSE(port->finish().has_value());
  EXPECT_EQ(printer.opens, 2);
  EXPECT_TRUE(printer.printed.ends_with(job));
}

TEST(UsbPrinterPort, APrinterThatNeverAnswersItsStatusPrintsTheJobOnceWithoutAFault) {
  // LPGETSTATUS fails with EIO while every transfer completes: neither the
  // writes nor the end of the job may take that for an unplug.
  FakeUsbPrinter printer;
  printer.status_answers = false;
  const auto port = make_device_port("/dev/usb/lp0", printer.settings(kShortDeadline), printer);
  PrinterChannel channel(*port);
  channel.set_width(255);
  const std::string job = counting_bytes(40000, 8);
  EXPECT_EQ(code_of([&] { channel.print_items({job.substr(0, 15000)}); }), 0);
  EXPECT_EQ(code_of([&] { channel.print_items({job.substr(15000)}); }), 0);
  EXPECT_LE(port->unconfirmed(), UsbLedger::kSilentTransfers * UsbLedger::kTransferSize);
  EXPECT_EQ(code_of([&] { channel.finish(); }), 0);
  EXPECT_TRUE(printer.printed == job) << "the flag once, nothing sent again";
  EXPECT_EQ(printer.opens, 1);
}

TEST(UsbPrinterPort, TheDeadlineCountsFromTheLastConfirmedTransfer) {
  FakeUsbPrinter printer;
  const auto port = make_device_port("/dev/usb/lp0", printer.settings(milliseconds(200)), printer);
  PrinterChannel channel(*port);
  channel.set_width(255);
  printer.taking = false;
  // The driver takes the first transfer and never confirms it: the write
  // waits one deadline from the start, then the printer is not ready.
  const Clock::time_point start = printer.time.now();
  EXPECT_EQ(code_of([&] { channel.print_items({counting_bytes(20000, 6)}); }), 24);
  EXPECT_EQ(printer.time.now() - start, milliseconds(200));
  EXPECT_EQ(printer.printed, "");
}

}  // namespace
}  // namespace kestravo
