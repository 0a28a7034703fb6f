#include "preview/terminal/chafa_library.h"

#include "base/shared_library.h"

namespace kestravo::preview {
namespace {

struct Loaded {
  ChafaApi api;
  std::string problem;  // empty when every function was found
};

Loaded load() {
  Loaded loaded;
  // The soname the tool is built against (libchafa0).
  SharedLibrary library({"libchafa.so.0"});
#define KESTRAVO_CHAFA_FIND(name) library.find(#name, loaded.api.name);
  KESTRAVO_CHAFA_FUNCTIONS(KESTRAVO_CHAFA_FIND)
  KESTRAVO_CHAFA_GLIB_FUNCTIONS(KESTRAVO_CHAFA_FIND)
#undef KESTRAVO_CHAFA_FIND
  loaded.problem = library.problem();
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
