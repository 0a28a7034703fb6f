#include "printer/network/cups_library.h"

#include <dlfcn.h>

namespace kestravo {
namespace {

// The soname the program is built against (libcups2).
constexpr const char* kLibrary = "libcups.so.2";

// The library's password callback: no password, ever.
const char* no_password(const char* /*prompt*/, http_t* /*http*/, const char* /*method*/,
                        const char* /*resource*/, void* /*data*/) {
  return nullptr;
}

struct Loaded {
  CupsApi api;
  std::string problem;  // empty when every function was found
};

Loaded load() {
  Loaded loaded;
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    loaded.problem = error != nullptr ? error : std::string(kLibrary) + " cannot be loaded";
    return loaded;
  }
  // The library stays loaded for the rest of the program's life.
#define KESTRAVO_CUPS_FIND(name)                                                     \
  loaded.api.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));     \
  if (loaded.api.name == nullptr && loaded.problem.empty()) {                        \
    loaded.problem = std::string(kLibrary) + " has no " #name;                      \
  }
  KESTRAVO_CUPS_FUNCTIONS(KESTRAVO_CUPS_FIND)
#undef KESTRAVO_CUPS_FIND
  if (loaded.problem.empty()) loaded.api.cupsSetPasswordCB2(no_password, nullptr);
  return loaded;
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

bool load_cups_library(std::string* why) {
  if (loaded().problem.empty()) return true;
  if (why != nullptr) *why = loaded().problem;
  return false;
}

const CupsApi& cups_api() {
  return loaded().api;
}

}  // namespace kestravo
