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

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "printer/device_calls.h"
#include "printer/local_ports.h"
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
  std::string printed;  // the bytes of every completed transfer, in order
  bool taking = true;   // whether the printer completes transfers
  int status = kStatusReady;
  // Unplugged right after the driver took the transfer holding the byte
  // with this index of the stream it was handed.
  std::optional<std::size_t> unplug_after;

  void unplug() {
    present_ = false;
    in_flight_.clear();
  }
  void plug() {
    present_ = true;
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
    if (!current(fd)) {
      ready |= POLLHUP;
    } else {
      complete();
      if (!in_flight_.empty()) {
        std::this_thread::sleep_until(deadline);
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

const PortSettings kShortDeadline{milliseconds(40)};

TEST(UsbPrinterPort, UnpluggedPartWayThenPluggedInAgainPrintsEveryByteOnce) {
  const std::string first = counting_bytes(3000, 1);
  const std::string second = counting_bytes(30000, 2);
  struct {
    const char* name;
    std::size_t unplug_after;  // index in the stream of the byte whose transfer is cut
  } cases[] = {
      {"part-way through a statement", 3000 + 10000},
      {"the statement before's last transfer still in flight", 2999},
      {"the job's last transfer in flight at its end", 3000 + 29999},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FakeUsbPrinter printer;
    printer.unplug_after = row.unplug_after;
    const auto port = make_device_port("/dev/usb/lp0", kShortDeadline, printer);
    PrinterChannel channel(*port);
    channel.set_width(255);
    // The job's steps under a trap that presses ENTER once while the printer
    // is still away, then plugs it in and presses ENTER again.
    std::vector<int> codes;
    const std::vector<std::function<void()>> steps = {
        [&] { channel.print_items({first}); },
        [&] { channel.print_items({second}); },
        [&] { channel.finish(); },
    };
    for (const auto& step : steps) {
      for (int tries = 0; tries < 4; ++tries) {
        const int code = code_of(step);
        if (code == 0) break;
        codes.push_back(code);
        EXPECT_FALSE(port->is_open()) << "the device that went away is let go";
        if (codes.size() == 2) printer.plug();
      }
    }
    // Message A when it went away, the same while it was still away.
    EXPECT_EQ(codes, (std::vector<int>{24, 24}));
    EXPECT_EQ(printer.opens, 2);
    EXPECT_EQ(printer.printed.size(), first.size() + second.size());
    EXPECT_TRUE(printer.printed == first + second) << "bytes lost or sent twice";
  }
}

TEST(UsbPrinterPort, LastTransferNotConfirmedAtTheEndIsAFaultOfTheLastStatement) {
  FakeUsbPrinter printer;
  const auto port = make_device_port("/dev/usb/lp0", kShortDeadline, printer);
  PrinterChannel channel(*port);
  channel.set_width(255);
  const std::string job = counting_bytes(20000, 3);
  channel.print_items({job});
  // Out of paper with the last transfer in flight: the end of the job
  // waits for it, and at the deadline the status names the fault.
  printer.taking = false;
  printer.status = kStatusPaperOut;
  EXPECT_EQ(code_of([&] { channel.finish(); }), 27);
  EXPECT_EQ(code_of([&] { channel.finish(); }), 27) << "ENTER waits again";
  EXPECT_TRUE(port->is_open());
  EXPECT_LT(printer.printed.size(), job.size());
  // Paper again: the retry sees the transfer through.
  printer.taking = true;
  printer.status = kStatusReady;
  EXPECT_EQ(code_of([&] { channel.finish(); }), 0);
  EXPECT_TRUE(printer.printed == job);
}

TEST(UsbPrinterPort, PrinterSwitchedOffAndOnWhileStalledIsOpenedAgainAtTheRetry) {
  FakeUsbPrinter printer;
  const auto port = make_device_port("/dev/usb/lp0", kShortDeadline, printer);
  PrinterChannel channel(*port);
  channel.set_width(255);
  const std::string job = counting_bytes(30000, 4);
  // The printer stops completing transfers part-way: not ready (off line).
  printer.status = 0x08;
  channel.print_items({counting_bytes(100, 5)});
  printer.taking = false;
  EXPECT_EQ(code_of([&] { channel.print_items({job}); }), 24);
  // Switched off and on before ENTER: the transfer in flight is gone, and
  // the path names a new node. The retry opens that and sends the lost
  // transfer again ahead of the rest.
  printer.unplug();
  printer.plug();
  printer.taking = true;
  EXPECT_EQ(code_of([&] { channel.print_items({job}); }), 0);
  EXPECT_EQ(code_of([&] { channel.finish(); }), 0);
  EXPECT_EQ(printer.opens, 2);
  EXPECT_TRUE(printer.printed == counting_bytes(100, 5) + job);
}

TEST(UsbPrinterPort, TheDeadlineCountsFromTheLastConfirmedTransfer) {
  FakeUsbPrinter printer;
  const PortSettings deadline{milliseconds(200)};
  const auto port = make_device_port("/dev/usb/lp0", deadline, printer);
  PrinterChannel channel(*port);
  channel.set_width(255);
  printer.taking = false;
  // The driver takes the first transfer and never confirms it: the write
  // waits one deadline from the start, then the printer is not ready.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { channel.print_items({counting_bytes(20000, 6)}); }), 24);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(200));
  EXPECT_LT(waited, milliseconds(2000));
  EXPECT_EQ(printer.printed, "");
}

}  // namespace
}  // namespace kestravo
