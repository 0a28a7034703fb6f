/*
 * Tries library names in turn until one loads, then looks functions up in it, keeping what went
 * wrong as text.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

namespace kestravo {

SharedLibrary::SharedLibrary(std::initializer_list<const char*> sonames) {
  for (const char* soname : sonames) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) {
      soname_ = soname;
      // Drops the errors of names tried earlier: symbol() records a missing function only while
      // problem_ is empty.
      problem_.clear();
      return;
    }
    // Each name's own reason, as the loader gives it.
    const char* error = dlerror();
    if (!problem_.empty()) problem_ += "; ";
    problem_ += error != nullptr ? error : std::string(soname) + " cannot be loaded";
  }
  // Reached with no message only for an empty list.
  if (problem_.empty()) problem_ = "no library named to load";
}

void* SharedLibrary::symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* found = dlsym(handle_, name);
  if (found == nullptr && problem_.empty()) problem_ = soname_ + " has no " + name;
  return found;
}

}  // namespace kestravo
