// The built program printing to a print server over raw TCP and to a print
// queue through lp: the same bytes as a file printer gets. Loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "pty_driver.h"
#include "screens.h"

namespace kestravo::e2e {
namespace {

// Runs the large flag without captions (L, ENTER) and returns the exit status.
std::optional<ExitStatus> print_large_flag(ProgramRun& run, const ProgramRun::Start& how) {
  std::string error;
  if (!run.start(how, &error)) {
    ADD_FAILURE() << error;
    return std::nullopt;
  }
  PtyDriver& d = run.driver();
  if (!reach_menu(d) || !d.write("L\r") || !wait_for_prompt(d, large_flag_screen(), 20, 48) ||
      !d.write("\r")) {
    ADD_FAILURE() << d.dump();
    return std::nullopt;
  }
  return d.wait_exit();
}

// What a file printer receives for the same answers.
std::string file_printout() {
  ProgramRun run(kBinary);
  const auto status = print_large_flag(run, {});
  EXPECT_EQ(status, exited_with(0));
  return run.printer_bytes().value_or("");
}

// A print server on 127.0.0.1 that takes one connection and keeps every byte
// until the sender closes.
class LoopbackPrintServer {
 public:
  LoopbackPrintServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    reader_ = std::thread([this] {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      char buffer[4096];
      for (ssize_t n; (n = read(connection, buffer, sizeof buffer)) > 0;)
        received_.append(buffer, n);
      close(connection);
    });
  }
  ~LoopbackPrintServer() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
    if (reader_.joinable()) reader_.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  // Waits for the sender to close, then gives what arrived.
  const std::string& received() {
    if (reader_.joinable()) reader_.join();
    return received_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::string received_;
};

TEST(NetworkPrinter, PrintServerOverRawTcpGetsWhatAFilePrinterGets) {
  const std::string expected = file_printout();
  ASSERT_EQ(expected.size(), 14109u);

  LoopbackPrintServer server;
  ASSERT_NE(server.port(), 0) << "no loopback listener";
  ProgramRun run(kBinary);
  ProgramRun::Start how;
  how.env = {{"KESTRAVO_PRINTER", "socket://127.0.0.1:" + std::to_string(server.port())}};
  EXPECT_EQ(print_large_flag(run, how), exited_with(0)) << run.driver().dump();
  EXPECT_EQ(server.received(), expected);
}

TEST(NetworkPrinter, PrintQueueGetsTheJobThroughLp) {
  const std::string expected = file_printout();
  // A stand-in for lp that checks its arguments and keeps the job, or fails
  // at the end as a queue that does not exist does.
  struct Case {
    const char* name;
    const char* lp_script;
    bool job_kept;
    const char* stderr_text;  // the line after the screen is left, or ""
  } const kCases[] = {
      {"a queue that takes the job",
       "#!/bin/sh\n[ \"$*\" = \"-d dotq -o raw\" ] || exit 3\ncat > \"$LP_JOB\"\n", true, ""},
      {"a queue that refuses it at the end",
       "#!/bin/sh\ncat > /dev/null\necho 'lp: Error - The printer or class does not exist.' >&2\n"
       "exit 1\n",
       false, "The printer or class does not exist."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(kBinary);
    const std::string lp = run.write_file("lp", c.lp_script);
    ASSERT_FALSE(lp.empty());
    ASSERT_EQ(chmod(lp.c_str(), 0755), 0);
    ProgramRun::Start how;
    how.capture_stderr = true;
    const char* path = std::getenv("PATH");
    how.env = {{"KESTRAVO_PRINTER", "cups:dotq"},
               {"PATH", run.folder() + ":" + (path ? path : "/usr/bin:/bin")},
               {"LP_JOB", run.folder() + "/job.prn"}};
    EXPECT_EQ(print_large_flag(run, how), exited_with(0)) << run.driver().dump();
    if (c.job_kept) {
      std::string job;
      std::FILE* f = std::fopen((run.folder() + "/job.prn").c_str(), "rb");
      ASSERT_NE(f, nullptr) << "lp kept no job";
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) job.append(buffer, n);
      std::fclose(f);
      EXPECT_EQ(job, expected);
    }
    const std::string stderr_text = run.driver().stderr_text();
    if (*c.stderr_text == '\0') {
      EXPECT_EQ(stderr_text, "");
    } else {
      EXPECT_NE(stderr_text.find(c.stderr_text), std::string::npos) << stderr_text;
      EXPECT_EQ(std::count(stderr_text.begin(), stderr_text.end(), '\n'), 1) << stderr_text;
    }
  }
}

// A private CUPS server of the test's own: its configuration and spool in a
// temporary folder, listening on a free loopback port only, with one raw
// queue whose backend copies each job into a file. Needs root and Debian's
// cups-daemon; start() says why when it cannot run.
class PrivateCupsServer {
 public:
  ~PrivateCupsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  bool start(std::string* why) {
    if (::geteuid() != 0) return fail(why, "not running as root");
    for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/lpadmin", "/usr/bin/lp"}) {
      if (::access(tool, X_OK) != 0) return fail(why, std::string(tool) + " is not installed");
    }
    const group* lp_group = ::getgrnam("lp");
    if (lp_group == nullptr) return fail(why, "no group lp");
    char folder[] = "/tmp/kestravo-cups-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return fail(why, "mkdtemp");
    root_ = folder;
    port_ = free_loopback_port();
    if (port_ == 0) return fail(why, "no free loopback port");

    // The folders cupsd checks the owners and modes of; the backend runs as
    // the user lp and writes the job into out/.
    struct Folder {
      const char* name;
      mode_t mode;
      bool group_lp;
    } const kFolders[] = {
        {"", 0755, true},      {"spool", 0710, true}, {"tmp", 0777, false},
        {"cache", 0770, true}, {"state", 0755, true}, {"log", 0755, false},
        {"out", 0777, false},  {"bin", 0755, false},  {"bin/backend", 0755, false}};
    for (const auto& f : kFolders) {
      const std::string path = root_ + "/" + f.name;
      if (*f.name != '\0' && ::mkdir(path.c_str(), f.mode) != 0) return fail(why, "mkdir " + path);
      ::chmod(path.c_str(), f.mode);
      if (f.group_lp && ::chown(path.c_str(), 0, lp_group->gr_gid) != 0) {
        return fail(why, "chown " + path);
      }
    }
    std::filesystem::create_symlink("/usr/lib/cups/daemon", root_ + "/bin/daemon");
    std::filesystem::create_symlink("/usr/lib/cups/notifier", root_ + "/bin/notifier");
    write(root_ + "/bin/backend/capture",
          "#!/bin/sh\n"
          "if [ $# -eq 0 ]; then echo 'direct capture \"Unknown\" \"Capture\"'; exit 0; fi\n"
          "if [ -n \"$6\" ]; then cat \"$6\"; else cat; fi > " +
              job_path() +
              ".part\n"
              "mv " +
              job_path() + ".part " + job_path() + "\n");
    ::chmod((root_ + "/bin/backend/capture").c_str(), 0755);
    write(root_ + "/cupsd.conf",
          "Listen 127.0.0.1:" + std::to_string(port_) +
              "\nServerName 127.0.0.1\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
              "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
              "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
              "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    write(root_ + "/cups-files.conf",
          "ServerRoot " + root_ + "\nServerBin " + root_ + "/bin\nRequestRoot " + root_ +
              "/spool\nTempDir " + root_ + "/tmp\nCacheDir " + root_ + "/cache\nStateDir " + root_ +
              "/state\nErrorLog " + root_ + "/log/error_log\nAccessLog " + root_ +
              "/log/access_log\nPageLog " + root_ +
              "/log/page_log\nDataDir /usr/share/cups\nSandboxing Relaxed\n");

    const std::string conf = root_ + "/cupsd.conf";
    const std::string files = root_ + "/cups-files.conf";
    pid_ = spawn({"/usr/sbin/cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str()});
    if (pid_ <= 0) return fail(why, "cupsd did not start");
    if (!wait_for_listener()) return fail(why, "cupsd did not listen on " + server());
    const pid_t admin = spawn(
        {"/usr/sbin/lpadmin", "-h", server().c_str(), "-p", "testq", "-E", "-v", "capture:/job"});
    int status = 0;
    if (admin <= 0 || ::waitpid(admin, &status, 0) != admin || status != 0) {
      return fail(why, "lpadmin could not make the queue");
    }
    return true;
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string job_path() const { return root_ + "/out/job.prn"; }

  // The job as the backend wrote it, once it is there.
  std::optional<std::string> job(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(job_path(), std::ios::binary);
      if (in) return std::string(std::istreambuf_iterator<char>(in), {});
      ::poll(nullptr, 0, 20);  // the scheduler runs the backend in its own time
    }
    return std::nullopt;
  }

 private:
  static bool fail(std::string* why, std::string text) {
    *why = std::move(text);
    return false;
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
  }
  static pid_t spawn(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int result = posix_spawn(&pid, argv[0], &actions, nullptr,
                                   const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
  }
  bool wait_for_listener() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port_));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return true;
      ::poll(nullptr, 0, 20);
    }
    return false;
  }

  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(NetworkPrinter, RealRawCupsQueueGetsExactlyTheFlag) {
  PrivateCupsServer cups;
  std::string why;
  if (!cups.start(&why)) GTEST_SKIP() << "no private CUPS server: " << why;
  const std::string expected = file_printout();

  ProgramRun run(kBinary);
  ProgramRun::Start how;
  how.capture_stderr = true;
  how.env = {{"KESTRAVO_PRINTER", "cups:testq"}, {"CUPS_SERVER", cups.server()}};
  EXPECT_EQ(print_large_flag(run, how), exited_with(0)) << run.driver().dump();
  EXPECT_EQ(run.driver().stderr_text(), "");
  const auto job = cups.job(std::chrono::seconds(20));
  ASSERT_TRUE(job) << "the queue printed nothing";
  EXPECT_EQ(job->size(), expected.size());
  EXPECT_TRUE(*job == expected) << "the queue's job differs from the file printer's bytes";
}

}  // namespace
}  // namespace kestravo::e2e
