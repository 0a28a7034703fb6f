// The device and file ports against real objects of the system: files,
// directories, /dev/full, FIFOs, a pseudo-terminal, a file size limit and a
// full file system.
#include "printer/local/local_ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "base/fd_wait.h"
#include "base/unique_fd.h"
#include "printer/local/device_calls.h"
#include "printer/printer_channel.h"
#include "support/temp_folder.h"

namespace kestravo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const PortSettings kLongDeadline{milliseconds(5000)};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Bytes that no fault could leave unchanged by accident: a counter, so that
// a lost or doubled stretch shows.
std::string counting_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

int code_of(const WriteResult& result) {
  return result.fault ? static_cast<int>(*result.fault) : 0;
}

// The code a step raised, or 0.
template <typename Step>
int code_of_step(Step step) {
  try {
    step();
  } catch (const StepFailure& failure) {
    return static_cast<int>(failure.code());
  }
  return 0;
}

// The system's calls, each of which a test may watch or add to.
class SystemCallsBetween : public DeviceCalls {
 public:
  int open(const std::string& path, int flags, mode_t mode) override {
    return system_device_calls().open(path, flags, mode);
  }
  int fstat(int fd, struct stat& status) override {
    return system_device_calls().fstat(fd, status);
  }
  int stat(const std::string& path, struct stat& status) override {
    return system_device_calls().stat(path, status);
  }
  ssize_t write(int fd, std::string_view bytes) override {
    return system_device_calls().write(fd, bytes);
  }
  WaitResult wait(int fd, short events, Clock::time_point deadline, short* revents) override {
    return system_device_calls().wait(fd, events, deadline, revents);
  }
  int ioctl_int(int fd, unsigned long request, int& value) override {
    return system_device_calls().ioctl_int(fd, request, value);
  }
};

// Counts the opens that could write to or create what the path names.
class OpenRecorder final : public SystemCallsBetween {
 public:
  int open(const std::string& path, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) != O_RDONLY && !(flags & O_PATH)) ++write_opens;
    if (flags & (O_CREAT | O_TRUNC)) ++creating_opens;
    return SystemCallsBetween::open(path, flags, mode);
  }
  int write_opens = 0;
  int creating_opens = 0;
};

// Each test gets a fresh directory.
class LocalPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    dir_ = folder_.path();
  }

  test_support::TempFolder folder_{"kestravo-port"};
  fs::path dir_;
};

// Reads a FIFO in a thread: everything until the writer closes, or, with
// stop_after, at least that many bytes and then it closes its end.
class FifoReader {
 public:
  // Opens at once, so that the writer's open finds a reader.
  explicit FifoReader(const fs::path& path, std::size_t stop_after = SIZE_MAX)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK)), stop_after_(stop_after) {}
  ~FifoReader() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void start() {
    thread_ = std::thread([this] {
      char buffer[4096];
      while (data_.size() < stop_after_) {
        // A time limit so that a broken writer fails the test instead of hanging it.
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n == 0) break;  // the writer closed
        if (n > 0) data_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd_);
      fd_ = -1;
    });
  }
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return data_;
  }

 private:
  int fd_;
  std::size_t stop_after_;
  std::string data_;
  std::thread thread_;
};

TEST_F(LocalPortTest, FileIsCreatedWithTheUmaskAndHoldsExactlyTheBytes) {
  const fs::path path = dir_ / "out.prn";
  const mode_t old_mask = ::umask(027);
  auto port = make_file_port(path.string(), kLongDeadline);
  ASSERT_EQ(port->open(), std::nullopt);
  ::umask(old_mask);
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(code_of(port->write(all)), 0);
  EXPECT_EQ(port->write("\r\n").accepted, 2u);
  port->close();
  EXPECT_FALSE(port->is_open());
  EXPECT_EQ(read_file(path), all + "\r\n");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));

  // The next run replaces what the last one left.
  ASSERT_EQ(port->open(), std::nullopt);
  port->write("x");
  port->close();
  EXPECT_EQ(read_file(path), "x");
}

TEST_F(LocalPortTest, DevicePathThatIsNoDeviceOrFifoIsUnavailableAndNeverOpenedForWriting) {
  fs::create_directory(dir_ / "a_directory");
  ASSERT_EQ(::mkfifo((dir_ / "fifo_nobody_reads").c_str(), 0600), 0);
  write_file(dir_ / "a_file", "what an earlier run left");
  const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "a_socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  struct {
    const char* name;
    std::string path;
    bool opened_for_writing;  // a node of the right kind that fails at its open
  } cases[] = {
      {"a regular file (a forgotten file: prefix)", (dir_ / "a_file").string(), false},
      {"a directory", (dir_ / "a_directory").string(), false},
      {"a socket", socket_path, false},
      {"missing node", (dir_ / "lp9").string(), false},
      {"missing directory", (dir_ / "usb" / "lp0").string(), false},
      {"a file where a directory should be", (dir_ / "a_file" / "lp0").string(), false},
      {"a FIFO without a reader", (dir_ / "fifo_nobody_reads").string(), true},
      {"empty", "", false},
      {"a NUL inside", (dir_ / "a_file").string() + std::string("\0x", 2), false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    OpenRecorder calls;
    auto port = make_device_port(row.path, kLongDeadline, calls);
    EXPECT_EQ(port->open(), ErrorCode::kDeviceUnavailable);
    EXPECT_FALSE(port->is_open());
    EXPECT_EQ(calls.write_opens, row.opened_for_writing ? 1 : 0);
    EXPECT_EQ(calls.creating_opens, 0);
  }
  // Nothing was created or changed on the way.
  EXPECT_EQ(read_file(dir_ / "a_file"), "what an earlier run left");
  EXPECT_FALSE(fs::exists(dir_ / "lp9"));
  EXPECT_FALSE(fs::exists(dir_ / "usb"));
}

TEST_F(LocalPortTest, DevFullIsOutOfPaperAndStaysOpen) {
  auto port = make_device_port("/dev/full", kLongDeadline);
  ASSERT_EQ(port->open(), std::nullopt);
  const WriteResult result = port->write("abc");
  EXPECT_EQ(result.accepted, 0u);
  EXPECT_EQ(code_of(result), 27);
  EXPECT_TRUE(port->is_open());
}

TEST_F(LocalPortTest, SerialLineIsRawWhileOpenAndRestoredAfter) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  const int observer = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(observer, 0);
  termios settings{};
  ASSERT_EQ(::tcgetattr(observer, &settings), 0);
  ASSERT_TRUE(settings.c_oflag & OPOST);  // a fresh terminal turns LF into CR LF

  auto port = make_device_port(slave, kLongDeadline);
  ASSERT_EQ(port->open(), std::nullopt);
  const std::string bytes = "a\nb\r\xFF\x7F";
  EXPECT_EQ(code_of(port->write(bytes)), 0);
  std::string received;
  while (received.size() < bytes.size()) {
    pollfd entry{master, POLLIN, 0};
    if (::poll(&entry, 1, 2000) <= 0) break;
    char buffer[64];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(received, bytes);

  port->close();
  ASSERT_EQ(::tcgetattr(observer, &settings), 0);
  EXPECT_TRUE(settings.c_oflag & OPOST);
  ::close(observer);
  ::close(master);
}

// A serial printer keeps the line that stty set: speed, character size,
// parity and flow control stay while the port has it (only the data path is
// raw), and all of it is put back at the close. The printer holds the line
// with XOFF before the job: nothing arrives until its XON, then every byte.
TEST_F(LocalPortTest, SerialLineKeepsItsSettingsAndWaitsForXon) {
  const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  const std::string slave = ::ptsname(master.get());
  const UniqueFd observer(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(observer);
  termios set_by_stty{};
  ASSERT_EQ(::tcgetattr(observer.get(), &set_by_stty), 0);
  ASSERT_EQ(::cfsetspeed(&set_by_stty, B9600), 0);
  set_by_stty.c_cflag = (set_by_stty.c_cflag & ~CSIZE) | CS7 | PARENB | PARODD | CRTSCTS;
  set_by_stty.c_iflag |= IXON | IXOFF;
  ASSERT_EQ(::tcsetattr(observer.get(), TCSANOW, &set_by_stty), 0);
  ASSERT_EQ(::tcgetattr(observer.get(), &set_by_stty), 0);

  auto port = make_device_port(slave, kLongDeadline);
  ASSERT_EQ(port->open(), std::nullopt);
  termios while_open{};
  ASSERT_EQ(::tcgetattr(observer.get(), &while_open), 0);
  EXPECT_EQ(::cfgetospeed(&while_open), B9600);
  EXPECT_EQ(while_open.c_cflag, set_by_stty.c_cflag);
  EXPECT_EQ(while_open.c_iflag & (IXON | IXOFF), IXON | IXOFF);
  EXPECT_FALSE(while_open.c_oflag & OPOST);
  EXPECT_FALSE(while_open.c_lflag & (ICANON | ECHO | ISIG));

  // XOFF, then a byte that tells the test the line has taken the XOFF (the
  // line discipline works through its input in order).
  ASSERT_EQ(::write(master.get(), "\x13m", 2), 2);
  pollfd taken{observer.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&taken, 1, 5000), 1);
  char marker = 0;
  ASSERT_EQ(::read(observer.get(), &marker, 1), 1);
  ASSERT_EQ(marker, 'm');

  std::string bytes;
  for (int i = 0; i < 20'000; ++i) bytes.push_back(static_cast<char>(i % 256));
  WriteResult result;
  std::thread writer([&] { result = port->write(bytes); });
  pollfd held{master.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&held, 1, 300), 0) << "bytes arrived before XON";
  ASSERT_EQ(::write(master.get(), "\x11", 1), 1);
  std::string received;
  while (received.size() < bytes.size()) {
    pollfd entry{master.get(), POLLIN, 0};
    if (::poll(&entry, 1, 5000) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  EXPECT_EQ(code_of(result), 0);
  EXPECT_EQ(result.accepted, bytes.size());
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);

  port->close();
  termios after{};
  ASSERT_EQ(::tcgetattr(observer.get(), &after), 0);
  EXPECT_EQ(after.c_iflag, set_by_stty.c_iflag);
  EXPECT_EQ(after.c_oflag, set_by_stty.c_oflag);
  EXPECT_EQ(after.c_cflag, set_by_stty.c_cflag);
  EXPECT_EQ(after.c_lflag, set_by_stty.c_lflag);
}

// A serial driver behind a real terminal (a pty, which the port opens and
// sets as it would a serial line): the bytes it takes wait in its queue
// until the printer reads them, a given number at each look at the queue
// (TIOCOUTQ), or none while the printer holds the line; the UART's
// transmitter is empty once the queue is; a hang-up makes every call EIO.
class FakeSerialDriver final : public SystemCallsBetween {
 public:
  static constexpr std::size_t kQueueRoom = 4096;
  static constexpr std::size_t kWakeupBytes = 256;
  ssize_t write(int, std::string_view bytes) override {
    if (hung_up) {
      errno = EIO;
      return -1;
    }
    const std::size_t n = std::min(bytes.size(), kQueueRoom - queue.size());
    if (n == 0) {
      errno = EAGAIN;
      return -1;
    }
    queue.append(bytes.substr(0, n));
    return static_cast<ssize_t>(n);
  }
  WaitResult wait(int, short, Clock::time_point deadline, short* revents) override {
    // As the tty layer: writable only once the queue is short.
    if (queue.size() < kWakeupBytes) {
      if (revents != nullptr) *revents = POLLOUT;
      return WaitResult::kReady;
    }
    time.sleep_until(deadline);  // as poll blocks: the printer takes nothing
    return WaitResult::kTimedOut;
  }
  int ioctl_int(int fd, unsigned long request, int& value) override {
    if (request != TIOCOUTQ && request != TIOCSERGETLSR) {
      return SystemCallsBetween::ioctl_int(fd, request, value);
    }
    if (hung_up) {
      errno = EIO;
      return -1;
    }
    if (request == TIOCOUTQ) {
      const std::size_t n = std::min(queue.size(), read_per_look);
      printed += queue.substr(0, n);
      queue.erase(0, n);
      value = static_cast<int>(queue.size());
    } else {
      value = queue.empty() ? TIOCSER_TEMT : 0;
    }
    return 0;
  }
  int flush_output(int) override {
    ++flushes;
    queue.clear();
    return 0;
  }
  // The port's settings with this line's virtual clock, which the waits move.
  PortSettings settings(milliseconds deadline) { return PortSettings{deadline, -1, &time}; }
  VirtualTime time;
  std::size_t read_per_look = 0;
  bool hung_up = false;
  std::string queue;
  std::string printed;
  int flushes = 0;
};

// A serial line's bytes count as printed only once they have left it: the
// end of the job waits for the queue and the UART, a printer that holds the
// line is not ready with the queue and the FIFO in doubt (dropped at the
// retry, so that they do not reach a printer that may have been switched
// off), and a hang-up keeps in doubt what the line held when last looked at.
TEST_F(LocalPortTest, SerialLineCountsOnlyWhatLeftTheLine) {
  const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  const std::string slave = ::ptsname(master.get());
  const std::string job = counting_bytes(3000);
  constexpr milliseconds kSerialDeadline{300};
  constexpr std::uint64_t kFifo = 16;  // a 16550A's transmit FIFO
  {
    SCOPED_TRACE("a printer that reads");
    FakeSerialDriver line;
    line.read_per_look = 700;
    auto port = make_device_port(slave, line.settings(kSerialDeadline), line);
    ASSERT_EQ(port->open(), std::nullopt);
    ASSERT_EQ(code_of(port->write(job)), 0);
    EXPECT_EQ(port->unconfirmed(), 3000U - 700U + kFifo) << "the queue and the FIFO";
    EXPECT_EQ(port->finish(), std::nullopt);
    EXPECT_EQ(port->unconfirmed(), 0U);
    EXPECT_TRUE(line.printed == job);
  }
  {
    SCOPED_TRACE("a printer that holds the line");
    FakeSerialDriver line;
    auto port = make_device_port(slave, line.settings(kSerialDeadline), line);
    ASSERT_EQ(port->open(), std::nullopt);
    ASSERT_EQ(code_of(port->write(job)), 0);
    const Clock::time_point start = line.time.now();
    EXPECT_EQ(port->finish(), ErrorCode::kDeviceTimeout);
    EXPECT_EQ(line.time.now() - start, kSerialDeadline);
    EXPECT_EQ(port->unconfirmed(), 3000U) << "all of it, no more than was taken";
    EXPECT_EQ(port->after_fault(), (Continuation{Continuation::From::kLine, 3000U}));
    EXPECT_EQ(line.flushes, 1);
    EXPECT_EQ(line.queue, "") << "the unsent bytes are dropped at the retry";
    EXPECT_EQ(line.printed, "");
  }
  {
    SCOPED_TRACE("a hang-up");
    FakeSerialDriver line;
    line.read_per_look = 1000;
    auto port = make_device_port(slave, line.settings(kSerialDeadline), line);
    ASSERT_EQ(port->open(), std::nullopt);
    ASSERT_EQ(code_of(port->write(job)), 0);
    line.hung_up = true;
    const WriteResult cut = port->write(job);
    EXPECT_EQ(cut.fault, ErrorCode::kDeviceIoError);
    EXPECT_EQ(cut.accepted, 0U);
    EXPECT_FALSE(port->is_open()) << "the hung-up line is let go";
    EXPECT_EQ(port->after_fault(), (Continuation{Continuation::From::kLine, 2000U + kFifo}));
    EXPECT_EQ(line.flushes, 0);
    line.hung_up = false;
    line.read_per_look = 5000;
    EXPECT_EQ(code_of(port->write(job)), 0) << "the retry opens the line again";
    EXPECT_EQ(port->finish(), std::nullopt);
  }
}

// Calls a hook the moment a write fails with EPIPE, before the port can do
// anything about it.
class AtEpipe final : public SystemCallsBetween {
 public:
  ssize_t write(int fd, std::string_view bytes) override {
    const ssize_t n = SystemCallsBetween::write(fd, bytes);
    const int error_number = errno;
    if (n < 0 && error_number == EPIPE && hook) std::exchange(hook, nullptr)();
    errno = error_number;
    return n;
  }
  std::function<void()> hook;
};

TEST_F(LocalPortTest, FifoWhoseReaderLeavesIsResumedOnTheNextReader) {
  // Far more than the pipe holds, so that bytes are still in the pipe when
  // the first reader leaves.
  const std::string statement = counting_bytes(1 << 20);
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "the next reader opens the moment the write fails"
                         : "the next reader opens after the fault");
    const fs::path path = dir_ / (at_once ? "fifo_at_once" : "fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    AtEpipe calls;
    const std::unique_ptr<Port> port = make_device_port(path.string(), kLongDeadline, calls);
    PrinterChannel channel(*port);
    channel.set_width(255);

    FifoReader first(path, 100000);
    ASSERT_TRUE(first.ok());
    std::optional<FifoReader> second;
    if (at_once) calls.hook = [&] { second.emplace(path); };
    first.start();
    EXPECT_EQ(code_of_step([&] { channel.print_items({statement}); }), 68);
    // The pipe is kept, with what the first reader left in it.
    EXPECT_TRUE(port->is_open());
    const std::string before = first.finish();
    ASSERT_GE(before.size(), 100000u);
    ASSERT_LT(before.size(), statement.size());

    if (!at_once) second.emplace(path);
    ASSERT_TRUE(second && second->ok());
    second->start();
    channel.print_items({statement}, 2);  // the error trap's retry
    channel.finish();
    channel.close();
    const std::string after = second->finish();
    // Nothing lost, nothing twice.
    EXPECT_EQ(before.size() + after.size(), statement.size());
    EXPECT_TRUE(before + after == statement);
  }
}

TEST_F(LocalPortTest, FifoWithASlowReaderIsNotReportedNotReady) {
  const fs::path path = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // One page of pipe: room comes back only when the reader has read all of
  // it, 640 ms at 64 bytes every 10 ms, more than twice the deadline.
  ASSERT_EQ(::fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
  const std::string statement = counting_bytes(2 * 4096 + 1000);
  std::string received;
  std::thread slow([&] {
    // A time limit so that a broken writer fails the test instead of hanging it.
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
    Clock::time_point next_read = Clock::now();
    while (received.size() < statement.size()) {
      // Bytes in the pipe (or its writer gone): no FIFO that never had a
      // writer reports a hang-up, so this waits for the port's first write.
      if (wait_for_fd(reader, POLLIN, give_up) != WaitResult::kReady) break;
      // The reader's own pace, which is what the test is about: 64 bytes
      // every 10 ms.
      std::this_thread::sleep_until(next_read);
      char buffer[64];
      const ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      if (n == 0) break;  // the writer closed the FIFO
      next_read = Clock::now() + milliseconds(10);
    }
  });
  const std::unique_ptr<Port> port = make_device_port(path.string(), {milliseconds(300)});
  PrinterChannel channel(*port);
  channel.set_width(255);
  const int printed = code_of_step([&] { channel.print_items({statement}); });
  const int finished = code_of_step([&] { channel.finish(); });
  slow.join();
  ::close(reader);
  EXPECT_EQ(printed, 0);
  EXPECT_EQ(finished, 0) << "the end of the job waits until the reader has read everything";
  EXPECT_TRUE(received == statement);
}

TEST_F(LocalPortTest, FifoEndOfJobWaitsForTheReaderAndAReaderGoneIsAFault) {
  const fs::path path = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const std::string statement = counting_bytes(3000);  // fits in the pipe
  const std::unique_ptr<Port> port = make_device_port(path.string(), {milliseconds(200)});
  PrinterChannel channel(*port);
  channel.set_width(255);

  const int first = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(first, 0);
  channel.print_items({statement});  // all in the pipe, nothing read yet
  // Nobody reads: not ready at the deadline.
  EXPECT_EQ(code_of_step([&] { channel.finish(); }), 24);
  // The reader takes a part and goes away: the printer is gone.
  std::string before(1000, '\0');
  ASSERT_EQ(::read(first, before.data(), before.size()), 1000);
  ::close(first);
  EXPECT_EQ(code_of_step([&] { channel.finish(); }), 68);
  // A new reader: the retry waits until it has read the rest.
  FifoReader second(path);
  ASSERT_TRUE(second.ok());
  second.start();
  EXPECT_EQ(code_of_step([&] { channel.finish(); }), 0);
  channel.close();
  EXPECT_TRUE(before + second.finish() == statement);
}

TEST_F(LocalPortTest, FifoThatStopsReadingTimesOutWithoutSpinning) {
  const fs::path path = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  FifoReader reader(path);
  ASSERT_TRUE(reader.ok());
  const std::size_t capacity = static_cast<std::size_t>(::fcntl(reader.fd(), F_GETPIPE_SZ));
  const std::string statement = counting_bytes(4 * capacity);

  // The deadline through the environment, as the program sets it up.
  ::setenv("KESTRAVO_PRINTER_TIMEOUT_MS", "200", 1);
  const std::unique_ptr<Port> port =
      make_device_port(path.string(), port_settings(settings_from_environment()));
  PrinterChannel channel(*port);
  ::unsetenv("KESTRAVO_PRINTER_TIMEOUT_MS");
  channel.set_width(255);

  rusage usage_before{}, usage_after{};
  ::getrusage(RUSAGE_SELF, &usage_before);
  const auto start = std::chrono::steady_clock::now();
  int code = 0;
  try {
    channel.print_items({statement});
  } catch (const StepFailure& failure) {
    code = static_cast<int>(failure.code());
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  ::getrusage(RUSAGE_SELF, &usage_after);
  EXPECT_EQ(code, 24);
  EXPECT_GE(waited, milliseconds(200));
  EXPECT_LT(waited, milliseconds(3000));
  const auto cpu = [](const rusage& u) {
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(usage_after) - cpu(usage_before), milliseconds(100)) << "the wait spun";
  EXPECT_TRUE(port->is_open());

  // The reader comes back; the retry sends what the pipe did not take.
  reader.start();
  channel.print_items({statement}, 2);
  channel.close();
  EXPECT_TRUE(reader.finish() == statement);
}

// Runs `body` in a child process and returns the numbers it reported through
// a pipe; an empty result when the child failed to report.
template <typename Body>
std::vector<long long> in_child(Body body) {
  int channel[2];
  if (::pipe(channel) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    const std::vector<long long> numbers = body();
    const ssize_t size = static_cast<ssize_t>(numbers.size() * sizeof(long long));
    const bool sent = ::write(channel[1], numbers.data(), static_cast<std::size_t>(size)) == size;
    ::_exit(sent ? 0 : 1);
  }
  ::close(channel[1]);
  std::vector<long long> numbers;
  long long number;
  while (::read(channel[0], &number, sizeof number) == sizeof number) numbers.push_back(number);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return numbers;
}

TEST_F(LocalPortTest, FileSizeLimitCutsAWriteShortAndTheCountIsExact) {
  const fs::path path = dir_ / "out.prn";
  const std::string bytes = counting_bytes(1500);
  const std::vector<long long> reported = in_child([&]() -> std::vector<long long> {
    // The limit signal would end the child; ignored, the write fails with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return {-1};
    auto port = make_file_port(path.string(), kLongDeadline);
    if (port->open()) return {-2};
    const WriteResult result = port->write(bytes);
    return {static_cast<long long>(result.accepted), code_of(result)};
  });
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], 1000);
  EXPECT_EQ(reported[1], 61);
  EXPECT_TRUE(read_file(path) == bytes.substr(0, 1000));
}

TEST_F(LocalPortTest, FileOnAFullFileSystemIsDiskFull) {
  const fs::path mount_point = dir_ / "small";
  fs::create_directory(mount_point);
  const std::string bytes = counting_bytes(1 << 20);
  // In a mount namespace of its own the child mounts a 64 KiB tmpfs; that
  // needs privilege, which an ordinary user does not have. When it cannot,
  // the child reports which step failed and its errno.
  constexpr long long kNoMount = -1;
  static constexpr std::array<const char*, 3> kSteps = {
      "unshare(CLONE_NEWNS) (needs root or CAP_SYS_ADMIN)",
      "making / private (in a plain chroot / is not a mount point)", "mounting the tmpfs"};
  const std::vector<long long> reported = in_child([&]() -> std::vector<long long> {
    if (::unshare(CLONE_NEWNS) != 0) return {kNoMount, 0, errno};
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return {kNoMount, 1, errno};
    }
    if (::mount("kestravo-test", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return {kNoMount, 2, errno};
    }
    const fs::path path = mount_point / "out.prn";
    auto port = make_file_port(path.string(), kLongDeadline);
    if (port->open()) return {-2};
    const WriteResult result = port->write(bytes);
    port->close();
    const std::string kept = read_file(path);
    return {static_cast<long long>(result.accepted), code_of(result),
            static_cast<long long>(kept.size()), kept == bytes.substr(0, kept.size())};
  });
  if (reported.size() == 3 && reported[0] == kNoMount) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: "
                 << kSteps.at(static_cast<std::size_t>(reported[1])) << ": "
                 << std::strerror(static_cast<int>(reported[2]));
  }
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_EQ(reported[1], 61);
  EXPECT_GT(reported[0], 0);
  EXPECT_LT(reported[0], static_cast<long long>(bytes.size()));
  EXPECT_EQ(reported[2], reported[0]) << "the file holds exactly the bytes counted as accepted";
  EXPECT_EQ(reported[3], 1);
}

}  // namespace
}  // namespace kestravo
