#include "printer/network/cups_library.h"

#include "base/shared_library.h"

namespace kestravo {
namespace {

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
  // The soname the program is built against (libcups2).
  SharedLibrary library({"libcups.so.2"});
#define KESTRAVO_CUPS_FIND(name) library.find(#name, loaded.api.name);
  KESTRAVO_CUPS_FUNCTIONS(KESTRAVO_CUPS_FIND)
#undef KESTRAVO_CUPS_FIND
  loaded.problem = library.problem();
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
