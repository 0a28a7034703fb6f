#include "preview/output/cupsimage_library.h"

#include <dlfcn.h>

namespace kestravo::preview {
namespace {

// The soname the program is built against (libcupsimage2).
constexpr const char* kLibrary = "libcupsimage.so.2";

struct Loaded {
  CupsImageApi api;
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
  // The library stays loaded for the rest of the program's life; a function
  // of the client library it brings is found through it.
#define KESTRAVO_CUPSIMAGE_FIND(name)                                           \
  loaded.api.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  if (loaded.api.name == nullptr && loaded.problem.empty()) {                   \
    loaded.problem = std::string(kLibrary) + " has no " #name;                  \
  }
  KESTRAVO_CUPSIMAGE_FUNCTIONS(KESTRAVO_CUPSIMAGE_FIND)
  KESTRAVO_CUPSIMAGE_CUPS_FUNCTIONS(KESTRAVO_CUPSIMAGE_FIND)
#undef KESTRAVO_CUPSIMAGE_FIND
  return loaded;
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

bool load_cupsimage_library(std::string* why) {
  if (loaded().problem.empty()) return true;
  if (why != nullptr) *why = loaded().problem;
  return false;
}

const CupsImageApi& cupsimage_api() {
  return loaded().api;
}

}  // namespace kestravo::preview
