// Runs a command and prints its peak resident set in KiB on standard output,
// then exits with the command's status (127 when it cannot be started).
//
// A child's peak as wait4 reports it includes the memory of the process it
// was started from, up to its exec: a large test process would hide a small
// tool's own peak. Started from this small one, the tool's peak is its own.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: peak-memory COMMAND [ARGS...]\n", stderr);
    return 2;
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 127;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 127;
  }
  std::printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
