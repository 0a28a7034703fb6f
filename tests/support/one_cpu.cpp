/*
 * Narrows the calling thread to the lowest-numbered CPU in its allowed set; the destructor
 * restores the saved set only if the narrowing succeeded.
 */
#include "support/one_cpu.h"

namespace kestravo::test_support {

OnOneCpu::OnOneCpu() {
  if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved_)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
}

OnOneCpu::~OnOneCpu() {
  if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
}

}  // namespace kestravo::test_support
