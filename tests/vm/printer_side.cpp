/*
 * Plays the printer's end of three kinds of line: a USB gadget, a parallel loopback and a serial
 * port looped back on itself. Each printer has a reader thread that polls its device together with
 * an eventfd, so that another thread can end the wait, and appends what it reads to a
 * ReceivedBytes, where tests wait for a count or for silence. start() opens the device and the
 * eventfds before it starts the thread that uses them. The destructors wake the thread and join it
 * before the descriptors close. The USB and serial printers can also stop at a byte count or slow
 * down, under a mutex shared with the reader.
 */
#include "printer_side.h"

#include <fcntl.h>
#include <linux/usb/g_printer.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/fd_wait.h"

namespace kestravo::vm {

namespace {

std::string system_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool exists(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0;
}

// Sleeps without spinning (poll with no descriptors).
void pause_for(std::chrono::milliseconds time) {
  ::poll(nullptr, 0, static_cast<int>(time.count()));
}

// Checks `ready` every 20 ms until it holds or the timeout passes.
template <typename Predicate>
bool settle(Predicate ready, std::chrono::milliseconds timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  // The condition is tested before the clock, so it is tried at least once even with a zero
  // timeout, and once more after the last sleep.
  while (!ready()) {
    if (Clock::now() >= until) return false;
    pause_for(20ms);
  }
  return true;
}

bool write_text_file(const std::string& path, const std::string& text, std::string* why) {
  std::ofstream out(path);
  // The flush makes the write happen here; left to the destructor, a refusal by the kernel would
  // go unseen.
  out << text << std::flush;
  if (!out) {
    *why = system_error("write " + path);
    return false;
  }
  return true;
}

}  // namespace

// --- ReceivedBytes --------------------------------------------------------

void ReceivedBytes::append(const char* bytes, std::size_t n) {
  std::lock_guard lock(mutex_);
  bytes_.append(bytes, n);
  last_arrival_ = Clock::now();
  changed_.notify_all();
}

std::string ReceivedBytes::snapshot() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t ReceivedBytes::size() const {
  std::lock_guard lock(mutex_);
  return bytes_.size();
}

bool ReceivedBytes::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // `n` is the total held since the last clear(), not a number of further bytes; bytes already
  // there count at once.
  return changed_.wait_for(lock, timeout, [&] { return bytes_.size() >= n; });
}

bool ReceivedBytes::wait_quiet(std::chrono::milliseconds quiet,
                               std::chrono::milliseconds timeout) const {
  const Clock::time_point until = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Each arrival moves the end of the silence, so it is worked out again after every wake. With
  // quiet 200 ms and bytes at 0 and 150 ms, the first wait aims at 200 ms, is woken at 150 and
  // then aims at 350. Silence is tested before the timeout, so it wins when both are reached.
  for (;;) {
    const Clock::time_point quiet_from = last_arrival_ + quiet;
    if (Clock::now() >= quiet_from) return true;
    if (Clock::now() >= until) return false;
    changed_.wait_until(lock, std::min(quiet_from, until));
  }
}

void ReceivedBytes::clear() {
  std::lock_guard lock(mutex_);
  bytes_.clear();
  // Restarts the silence too, or wait_quiet() right after a clear() could count time from before
  // it.
  last_arrival_ = Clock::now();
}

// --- UsbPrinter -----------------------------------------------------------

UsbPrinter::UsbPrinter(std::string gadget) : gadget_(std::move(gadget)) {}

UsbPrinter::~UsbPrinter() {
  {
    // Set under the mutex, so that the reader cannot miss it between testing its condition and
    // going to sleep.
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  // The reader may be in either of two waits: the condition variable reaches it when idle or
  // pacing, the eventfd when in poll.
  wake_.notify_all();
  if (wake_fd_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd_.get(), &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
}

bool UsbPrinter::open_printer_side(std::string* why) {
  // The function's node can be opened once the host has configured the
  // device; until then open gives ENODEV.
  int fd = -1;
  const bool opened = settle(
      [&] {
        fd = ::open(kPrinterNode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
      },
      10s);
  if (!opened) {
    *why = system_error(std::string("open ") + kPrinterNode);
    return false;
  }
  // On a plug() the reader is already running and tests fd_ under this mutex.
  std::lock_guard lock(mutex_);
  fd_.reset(fd);
  return true;
}

bool UsbPrinter::start(std::string* why) {
  if (!settle([] { return exists(kHostNode); }, 10s)) {
    *why = std::string(kHostNode) + " never appeared";
    return false;
  }
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) {
    *why = system_error("eventfd");
    return false;
  }
  if (!open_printer_side(why)) return false;
  reader_ = std::thread([this] { read_loop(); });
  return set_status(kAllWell, why);
}

// Reaches the reader whichever wait it is in. The eventfd keeps its count until it is read, so a
// wake sent just before the reader enters poll is not lost.
void UsbPrinter::interrupt_reader() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_fd_.get(), &one, sizeof one);
  wake_.notify_all();
}

// 0 means unpaced. The reader compares this with its own copy before its next read and then starts
// its pace afresh.
void UsbPrinter::set_rate(int bytes_per_second) {
  std::lock_guard lock(mutex_);
  rate_ = bytes_per_second;
}

// The limit counts everything received since the last clear() and is tested between reads, so the
// last read may pass it: unpaced, a limit of 10000 can end with up to 16384 bytes, two reads of
// 8192.
void UsbPrinter::stop_at(std::size_t total) {
  std::lock_guard lock(mutex_);
  stop_at_ = total;
}

void UsbPrinter::take() {
  {
    std::lock_guard lock(mutex_);
    taking_ = true;
    stop_at_ = SIZE_MAX;
  }
  wake_.notify_all();
}

bool UsbPrinter::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // idle_ alone is not enough: the reader sets it on every pass, even when it is about to read on.
  return wake_.wait_for(lock, timeout, [&] { return idle_ && !wants_bytes(); });
}

// The caller holds mutex_. size() takes the lock inside received_ after it, and ReceivedBytes
// never takes mutex_, so the two cannot deadlock.
bool UsbPrinter::wants_bytes() const {
  return taking_ && fd_ && received_.size() < stop_at_;
}

bool UsbPrinter::set_status(std::uint8_t status, std::string* why) {
  std::lock_guard lock(mutex_);
  if (::ioctl(fd_.get(), GADGET_SET_PRINTER_STATUS, static_cast<unsigned long>(status)) < 0) {
    *why = system_error("GADGET_SET_PRINTER_STATUS");
    return false;
  }
  return true;
}

bool UsbPrinter::unplug(std::string* why) {
  {
    std::unique_lock lock(mutex_);
    // The order matters: with taking_ false, an idle reader stays in its wait, so once idle_ is
    // seen under the lock the descriptor can be closed without the reader still using it. Only
    // then is the gadget unbound.
    taking_ = false;
    interrupt_reader();
    wake_.wait(lock, [&] { return idle_; });
    fd_.reset();
  }
  if (!write_text_file(gadget_ + "/UDC", "\n", why)) return false;
  if (!settle([] { return !exists(kHostNode); }, 10s)) {
    *why = std::string(kHostNode) + " stayed after the unplug";
    return false;
  }
  return true;
}

// Writing the controller's name binds the gadget again. The reader stays idle after this, as
// unplug() cleared taking_, until take() is called.
bool UsbPrinter::plug(std::string* why) {
  if (!write_text_file(gadget_ + "/UDC", "dummy_udc.0\n", why)) return false;
  if (!settle([] { return exists(kHostNode); }, 10s)) {
    *why = std::string(kHostNode) + " did not come back";
    return false;
  }
  return open_printer_side(why) && set_status(kAllWell, why);
}

void UsbPrinter::read_loop() {
  std::array<char, 8192> buffer{};  // the function's whole buffer at once
  Clock::time_point paced_from = Clock::now();
  std::size_t paced_bytes = 0;
  int rate = 0;
  for (;;) {
    int fd = -1;
    {
      std::unique_lock lock(mutex_);
      idle_ = true;
      wake_.notify_all();
      wake_.wait(lock, [&] { return quit_ || wants_bytes(); });
      if (quit_) return;
      idle_ = false;
      // The copy stays valid outside the lock, since unplug() waits for idle_ before it closes the
      // descriptor.
      fd = fd_.get();
      if (rate != rate_) {
        paced_from = Clock::now();
        paced_bytes = 0;
        rate = rate_;
      }
    }
    // poll and read both queue the function's request again: only here, when
    // bytes are wanted.
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}}};
    wait_for_any(fds, kNoDeadline);
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      // Empties the eventfd, or poll would return at once for ever, then goes back to look at
      // quit_ and taking_.
      [[maybe_unused]] ssize_t ignored = ::read(wake_fd_.get(), &count, sizeof count);
      continue;
    }
    // A paced read takes a twentieth of a second's bytes: 50 at a rate of 1000. The minimum of 1
    // keeps rates below 20 from asking for nothing.
    const std::size_t chunk = rate == 0 ? buffer.size() : std::max(1, rate / 20);
    const ssize_t n = ::read(fd, buffer.data(), chunk);
    if (n > 0) {
      received_.append(buffer.data(), static_cast<std::size_t>(n));
      if (rate > 0) {
        // About `rate` bytes a second: the next read waits until the bytes
        // read so far are due.
        paced_bytes += static_cast<std::size_t>(n);
        // Due times count from the start of the pace, so the time spent reading does not add up:
        // at 1000 bytes a second, 50 bytes are due at 50 ms and 100 at 100 ms.
        const auto due = paced_from + std::chrono::milliseconds(paced_bytes * 1000 / rate);
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, due, [&] { return quit_ || !taking_; });
      }
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // The gadget went away under the reader: wait to be told what next.
      std::lock_guard lock(mutex_);
      taking_ = false;
    }
  }
}

// --- ParallelLoopback -----------------------------------------------------

ParallelLoopback::~ParallelLoopback() {
  // stop_ is empty when start() failed before making it, and then no reader was started either.
  if (stop_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
}

bool ParallelLoopback::start(std::string* why) {
  fd_.reset(::open(kLoopbackLine, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd_) {
    *why = system_error(std::string("open ") + kLoopbackLine);
    return false;
  }
  termios settings{};
  if (::tcgetattr(fd_.get(), &settings) != 0) {
    *why = system_error("tcgetattr");
    return false;
  }
  ::cfmakeraw(&settings);
  // CLOCAL ignores the carrier line, and without CREAD nothing would be received.
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= ~CRTSCTS;
  ::cfsetspeed(&settings, B115200);
  if (::tcsetattr(fd_.get(), TCSANOW, &settings) != 0) {
    *why = system_error("tcsetattr");
    return false;
  }
  ::tcflush(fd_.get(), TCIFLUSH);
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_) {
    *why = system_error("eventfd");
    return false;
  }
  reader_ = std::thread([this] { read_loop(); });
  return true;
}

void ParallelLoopback::read_loop() {
  std::array<char, 4096> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{{{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
    wait_for_any(fds, kNoDeadline);
    // Tested before the data, so bytes still waiting in the line when the end is asked for are
    // left unread.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n > 0) received_.append(buffer.data(), static_cast<std::size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
  }
}

namespace {
// TIOCM_LOOP of the kernel's termios header, which glibc's does not carry:
// the UART's loopback.
constexpr int kModemLoop = 0x8000;
}  // namespace

SerialPrinter::~SerialPrinter() {
  end_reader();
}

void SerialPrinter::end_reader() {
  if (stop_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, because the reader polls it. Empty afterwards, it lets the
  // destructor call this again after hang_up().
  stop_.reset();
}

bool SerialPrinter::start(std::string* why) {
  line_.reset(::open(kPrinterNode, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!line_) {
    *why = system_error(std::string("open ") + kPrinterNode);
    return false;
  }
  termios settings{};
  if (::tcgetattr(line_.get(), &settings) != 0) {
    *why = system_error("tcgetattr");
    return false;
  }
  ::cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= ~CRTSCTS;
  // Print data may hold the XON and XOFF bytes (0x11, 0x13). As flow control they would be
  // swallowed and stop or start the line.
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  ::cfsetspeed(&settings, B115200);
  if (::tcsetattr(line_.get(), TCSANOW, &settings) != 0) {
    *why = system_error("tcsetattr");
    return false;
  }
  const int loop = kModemLoop;
  // TIOCMBIS sets this bit and leaves the other modem lines alone. From here, what is written to
  // the port comes back as its input, where the reader takes it.
  if (::ioctl(line_.get(), TIOCMBIS, &loop) != 0) {
    *why = system_error("TIOCMBIS TIOCM_LOOP");
    return false;
  }
  ::tcflush(line_.get(), TCIOFLUSH);
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  pace_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_ || !pace_) {
    *why = system_error("eventfd");
    return false;
  }
  reader_ = std::thread([this] { read_loop(); });
  return true;
}

bool SerialPrinter::reset(std::string* why) {
  {
    // The limit and the pace go first; otherwise the reader could close the line again after
    // start_line() had opened it.
    std::lock_guard lock(mutex_);
    stop_at_ = SIZE_MAX;
    stopped_ = false;
    open_ = std::chrono::milliseconds(0);
  }
  return start_line(why);
}

void SerialPrinter::stop_at(std::size_t total) {
  std::lock_guard lock(mutex_);
  stop_at_ = total;
  // Arms the limit again after an earlier stop; it does not restart a stopped line.
  stopped_ = false;
}

void SerialPrinter::set_pacing(std::chrono::milliseconds open, std::chrono::milliseconds held) {
  {
    // Both times change under one lock, so the reader never pairs an old one with a new one. An
    // open time of 0 ends the pacing.
    std::lock_guard lock(mutex_);
    open_ = open;
    held_ = held;
  }
  // Wakes the reader, which starts the pace.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(pace_.get(), &one, sizeof one);
}

bool SerialPrinter::start_line(std::string* why) {
  // Undoes the reader's TCOOFF. Output and loopback share one terminal, so holding its output is
  // what makes the printer look busy to the writer.
  if (::tcflow(line_.get(), TCOON) != 0) {
    *why = system_error("tcflow TCOON");
    return false;
  }
  return true;
}

int SerialPrinter::queued() {
  int bytes = 0;
  // Bytes written to the line but not yet sent; -1 tells a failed query from an empty queue.
  return ::ioctl(line_.get(), TIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

bool SerialPrinter::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return stopped_; });
}

bool SerialPrinter::hang_up(std::string* why) {
  if (::ioctl(line_.get(), TIOCVHANGUP) != 0) {
    *why = system_error("TIOCVHANGUP");
    return false;
  }
  // The reader is joined before the line is closed, so it never polls a descriptor that is gone.
  // start() opens the line anew.
  end_reader();
  line_.reset();
  return true;
}

void SerialPrinter::read_loop() {
  std::array<char, 4096> buffer{};
  bool line_open = true;
  Clock::time_point next_turn = kNoDeadline;  // when the paced line opens or closes
  for (;;) {
    std::array<pollfd, 3> fds{
        {{line_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}, {pace_.get(), POLLIN, 0}}};
    const WaitResult waited = wait_for_any(fds, next_turn);
    if (fds[1].revents != 0) return;
    std::unique_lock lock(mutex_);
    if (fds[2].revents != 0) {
      std::uint64_t drained = 0;
      [[maybe_unused]] ssize_t ignored = ::read(pace_.get(), &drained, sizeof drained);
      next_turn = open_.count() > 0 ? Clock::now() + open_ : kNoDeadline;
      line_open = true;
    }
    // The poll's deadline doubles as the pace's clock: each timeout turns the line over. With open
    // 100 ms and held 400 ms, it lets bytes through for a fifth of the time.
    if (waited == WaitResult::kTimedOut && open_.count() > 0) {
      line_open = !line_open;
      ::tcflow(line_.get(), line_open ? TCOON : TCOOFF);
      next_turn = Clock::now() + (line_open ? open_ : held_);
    } else if (open_.count() == 0) {
      next_turn = kNoDeadline;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    // The read and the append need no mutex_, and tests can change the settings meanwhile.
    lock.unlock();
    const ssize_t n = ::read(line_.get(), buffer.data(), buffer.size());
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // hung up
    if (n < 0) continue;
    received_.append(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t total = received_.size();
    lock.lock();
    // stopped_ makes the limit act once: after start_line() the bytes flow on, though the total is
    // past it, until stop_at() arms it again.
    if (!stopped_ && total >= stop_at_) {
      ::tcflow(line_.get(), TCOOFF);
      stopped_ = true;
      changed_.notify_all();
    }
  }
}

}  // namespace kestravo::vm
