#include "preview/terminal/chafa_library.h"

#include <dlfcn.h>

namespace kestravo::preview {
namespace {

// The soname the tool is built against (libchafa0).
constexpr const char* kLibrary = "libchafa.so.0";

struct Loaded {
  ChafaApi api;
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
  // The library stays loaded for the rest of the tool's life.
#define KESTRAVO_CHAFA_FIND(name)                                                \
  loaded.api.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  if (loaded.api.name == nullptr && loaded.problem.empty()) {                    \
    loaded.problem = std::string(kLibrary) + " has no " #name;                  \
  }
  KESTRAVO_CHAFA_FUNCTIONS(KESTRAVO_CHAFA_FIND)
  KESTRAVO_CHAFA_GLIB_FUNCTIONS(KESTRAVO_CHAFA_FIND)
#undef KESTRAVO_CHAFA_FIND
  return loaded;
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

bool load_chafa_library(std::string* why) {
  if (loaded().problem.empty()) return true;
  if (why != nullptr) *why = loaded().problem;
  return false;
}

const ChafaApi& chafa_api() {
  return loaded().api;
}

}  // namespace kestravo::preview
