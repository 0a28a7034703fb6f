#include "printer/network/cups_library.h"

#include "base/shared_library.h"

namespace kestravo {
namespace {

// The library's password callback: no password, ever.
const char* no_password(const char* /*prompt*/, http_t* /*http*/, const char* /*method*/,
                        const char* /*resource*/, void* /*data*/) {
  return nullptr;
}

const FunctionTable<CupsApi>& loaded() {
  // The soname the program is built against (libcups2).
  static const FunctionTable<CupsApi> once = [] {
    FunctionTable<CupsApi> table =
        load_functions<CupsApi>({"libcups.so.2"}, [](SharedLibrary& library, CupsApi& api) {
#define KESTRAVO_CUPS_FIND(name) library.find(#name, api.name);
          KESTRAVO_CUPS_FUNCTIONS(KESTRAVO_CUPS_FIND)
#undef KESTRAVO_CUPS_FIND
        });
    if (table.problem.empty()) table.api.cupsSetPasswordCB2(no_password, nullptr);
    return table;
  }();
  return once;
}

}  // namespace

bool load_cups_library(std::string* why) {
  return loaded().usable(why);
}

const CupsApi& cups_api() {
  return loaded().api;
}

}  // namespace kestravo
