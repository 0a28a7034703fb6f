/*
 * Fills one table of libchafa's function pointers on first use and keeps it until the process
 * ends; load_chafa_library() and chafa_api() read that same table, so whichever is called first
 * starts the load.
 */
#include "preview/terminal/chafa_library.h"

#include "base/shared_library.h"

namespace kestravo::preview {
namespace {

const FunctionTable<ChafaApi>& loaded() {
  // The soname the tool is built against (libchafa0).
  static const FunctionTable<ChafaApi> once =
      load_functions<ChafaApi>({"libchafa.so.0"}, [](SharedLibrary& library, ChafaApi& api) {
#define KESTRAVO_CHAFA_FIND(name) library.find(#name, api.name);
        KESTRAVO_CHAFA_FUNCTIONS(KESTRAVO_CHAFA_FIND)
        KESTRAVO_CHAFA_GLIB_FUNCTIONS(KESTRAVO_CHAFA_FIND)
#undef KESTRAVO_CHAFA_FIND
      });
  return once;
}

}  // namespace

bool load_chafa_library(std::string* why) {
  return loaded().usable(why);
}

const ChafaApi& chafa_api() {
  return loaded().api;
}

}  // namespace kestravo::preview
