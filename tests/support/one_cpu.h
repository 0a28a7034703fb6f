// The calling thread kept to one CPU, the first it may run on, for the
// object's life (threads it starts meanwhile inherit it): for tests of what
// the program does when it may use one CPU. The CPUs it could use before
// are given back at the end.
#pragma once

#include <sched.h>

namespace kestravo::test_support {

class OnOneCpu {
 public:
  OnOneCpu();
  ~OnOneCpu();
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;

  // False when the CPUs could not be read or narrowed.
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

}  // namespace kestravo::test_support
