#include "preview/output/cupsimage_library.h"

#include "base/shared_library.h"

namespace kestravo::preview {
namespace {

struct Loaded {
  CupsImageApi api;
  std::string problem;  // empty when every function was found
};

Loaded load() {
  Loaded loaded;
  // The soname the program is built against (libcupsimage2). A function of
  // the client library it brings is found through it.
  SharedLibrary library({"libcupsimage.so.2"});
#define KESTRAVO_CUPSIMAGE_FIND(name) library.find(#name, loaded.api.name);
  KESTRAVO_CUPSIMAGE_FUNCTIONS(KESTRAVO_CUPSIMAGE_FIND)
  KESTRAVO_CUPSIMAGE_CUPS_FUNCTIONS(KESTRAVO_CUPSIMAGE_FIND)
#undef KESTRAVO_CUPSIMAGE_FIND
  loaded.problem = library.problem();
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
