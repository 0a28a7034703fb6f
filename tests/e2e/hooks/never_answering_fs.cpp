// A file system that never answers a read, for the end-to-end tests of the
// caption file on a hung mount: it holds one file, caption.txt, whose size
// and attributes are given at once but whose every read waits until the
// test lets go of it, like a network mount whose server stopped sending data.
//
//   kestravo-never-answering-fs EVENTS_FD MOUNTPOINT [ANSWER_MS [LINE_BYTES]]
//
// With ANSWER_MS it is slow instead of silent: every read is answered, with
// the file's bytes, ANSWER_MS milliseconds after it arrives, and nothing is
// cached, like an uncached mount on a slow link. With LINE_BYTES the file's
// seventh caption line is that many x's, so that the file takes several
// reads.
//
// Runs in the foreground until told to end (SIGTERM) or until the test
// closes its end of EVENTS_FD, which also lets its reads go; then unmounts. It tells the test
// what happened by one byte each on EVENTS_FD, so that the test waits for it
// instead of looking again and again: 'r' once mounted, 'R' when a read
// arrives.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kName = "/caption.txt";
std::string g_content = "    ,\"This is line one\",\"This is line two\",,,,,\"This is line 7\"\r\n";
int g_events_fd = -1;
int g_answer_ms = -1;  // never

void tell(char event) {
  [[maybe_unused]] const ssize_t ignored = ::write(g_events_fd, &event, 1);
}

void* on_init(fuse_conn_info*, fuse_config* config) {
  // Every read reaches this process: nothing is answered from a cache. The
  // slow one has no page cache at all, so that the same bytes asked for
  // twice in one opening are read twice.
  config->direct_io = g_answer_ms >= 0 ? 1 : 0;
  config->kernel_cache = 0;
  tell('r');
  return nullptr;
}

int on_getattr(const char* path, struct stat* info, fuse_file_info*) {
  std::memset(info, 0, sizeof *info);
  if (std::string_view(path) == "/") {
    info->st_mode = S_IFDIR | 0755;
    info->st_nlink = 2;
    return 0;
  }
  if (std::string_view(path) == kName) {
    info->st_mode = S_IFREG | 0444;
    info->st_nlink = 1;
    info->st_size = static_cast<off_t>(g_content.size());
    return 0;
  }
  return -ENOENT;
}

int on_open(const char* path, fuse_file_info*) {
  return std::string_view(path) == kName ? 0 : -ENOENT;
}

int on_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  tell('R');
  // Until the answer is due, or until the test closes its end of the events
  // pipe (or is gone): then the pipe's write end reports an error.
  pollfd until_closed{g_events_fd, 0, 0};
  int polled;
  while ((polled = ::poll(&until_closed, 1, g_answer_ms)) < 0 && errno == EINTR) {
  }
  if (polled == 0) {
    if (offset < 0 || static_cast<std::size_t>(offset) >= g_content.size()) return 0;
    const std::size_t n = std::min(size, g_content.size() - static_cast<std::size_t>(offset));
    g_content.copy(buffer, n, static_cast<std::size_t>(offset));
    return static_cast<int>(n);
  }
  // The test has let go: this file system's work is done.
  fuse_exit(fuse_get_context()->fuse);
  return -EIO;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    static constexpr char kUsage[] =
        "usage: kestravo-never-answering-fs EVENTS_FD MOUNTPOINT [ANSWER_MS [LINE_BYTES]]\n";
    [[maybe_unused]] const ssize_t ignored = ::write(2, kUsage, sizeof kUsage - 1);
    return 2;
  }
  g_events_fd = std::atoi(argv[1]);
  if (argc >= 4) g_answer_ms = std::atoi(argv[3]);
  if (argc == 5) {
    g_content = "    ,\"This is line one\",\"This is line two\",,,,,\"" +
                std::string(std::strtoul(argv[4], nullptr, 10), 'x') + "\"\r\n";
  }
  fuse_operations operations{};
  operations.init = on_init;
  operations.getattr = on_getattr;
  operations.open = on_open;
  operations.read = on_read;
  // In the foreground. Its requests are served by several threads, so that
  // everything but a read (a close's flush above all) is still answered
  // while reads hang.
  char program[] = "kestravo-never-answering-fs";
  char foreground[] = "-f";
  char option[] = "-o";
  char options[] = "fsname=kestravo-never-answering";
  char* fuse_argv[] = {program, foreground, option, options, argv[2], nullptr};
  return fuse_main(5, fuse_argv, &operations, nullptr);
}
