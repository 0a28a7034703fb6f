#include "preview/output/cupsimage_library.h"

#include "base/shared_library.h"

namespace kestravo::preview {
namespace {

const FunctionTable<CupsImageApi>& loaded() {
  // The soname the program is built against (libcupsimage2). A function of
  // the client library it brings is found through it.
  static const FunctionTable<CupsImageApi> once = load_functions<CupsImageApi>(
      {"libcupsimage.so.2"}, [](SharedLibrary& library, CupsImageApi& api) {
#define KESTRAVO_CUPSIMAGE_FIND(name) library.find(#name, api.name);
        KESTRAVO_CUPSIMAGE_FUNCTIONS(KESTRAVO_CUPSIMAGE_FIND)
        KESTRAVO_CUPSIMAGE_CUPS_FUNCTIONS(KESTRAVO_CUPSIMAGE_FIND)
#undef KESTRAVO_CUPSIMAGE_FIND
      });
  return once;
}

}  // namespace

bool load_cupsimage_library(std::string* why) {
  return loaded().usable(why);
}

const CupsImageApi& cupsimage_api() {
  return loaded().api;
}

}  // namespace kestravo::preview
