// Linked into kestravo-crashable only, a build of the program for the tests
// of what a crash leaves behind: when KESTRAVO_TEST_CRASH names a way to
// crash (segv, abort or fpe), the program crashes that way as the first bytes
// typed at its terminal arrive, in the middle of its own read of the keys.
//
// It stands in for the C library's read(2) in this executable: it makes the
// same system call, and then crashes when the call read the terminal (fd 0)
// and the variable is set. Nothing else of the program changes.
//
// KESTRAVO_TEST_FAIL_ALLOC=N makes the first allocation of N bytes or more
// fail with std::bad_alloc, as an exhausted memory would: with 65536 that is
// the buffer the caption file is read into.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum class Crash { none, segv, abort, fpe };

Crash crash_from_environment() {
  const char* name = std::getenv("KESTRAVO_TEST_CRASH");
  if (name == nullptr) return Crash::none;
  if (std::strcmp(name, "segv") == 0) return Crash::segv;
  if (std::strcmp(name, "abort") == 0) return Crash::abort;
  if (std::strcmp(name, "fpe") == 0) return Crash::fpe;
  return Crash::none;
}

const Crash g_crash = crash_from_environment();

std::size_t failing_allocation_size() {
  const char* value = std::getenv("KESTRAVO_TEST_FAIL_ALLOC");
  return value == nullptr ? 0 : std::strtoull(value, nullptr, 10);
}

// 0: no allocation fails (any more).
std::size_t g_fail_from = failing_allocation_size();

// The faults are real ones (a store to an unmapped page, a division by
// zero), not signals sent to the process; the sanitizers are kept out of the
// way so that the processor, not a sanitizer report, ends the program.
__attribute__((no_sanitize("address", "undefined"), noinline)) void crash_now(Crash crash) {
  switch (crash) {
    case Crash::segv: {
      volatile std::uintptr_t address = 16;  // the first page is never mapped
      *reinterpret_cast<volatile int*>(address) = 1;
      break;
    }
    case Crash::abort:
      std::abort();
    case Crash::fpe: {
      // Neither operand known, or the compiler turns 1 / x into compares.
      volatile int one = 1;
      volatile int zero = 0;
      // NOLINTNEXTLINE(clang-analyzer-core.DivideZero): the fault asked for
      volatile int quotient = one / zero;
      (void)quotient;
      break;
    }
    case Crash::none:
      break;
  }
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  const auto got = static_cast<ssize_t>(::syscall(SYS_read, fd, buffer, count));
  if (got > 0 && fd == STDIN_FILENO && g_crash != Crash::none) crash_now(g_crash);
  return got;
}

void* operator new(std::size_t size) {
  if (g_fail_from != 0 && size >= g_fail_from) {
    g_fail_from = 0;  // once: the fatal report that follows may allocate
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
// The array forms too: a sanitizer's own operator new[] would otherwise take
// them past the one above.
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
