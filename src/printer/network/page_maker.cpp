#include "printer/network/page_maker.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace kestravo {

namespace {

constexpr const char* kModule = "kestravo-page.so";

struct Loaded {
  PageMakerEntry* entry = nullptr;
  std::string problem;
};

// The program's own folder, from /proc/self/exe.
std::string program_folder() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  const std::string program(path, static_cast<std::size_t>(length));
  return program.substr(0, program.rfind('/'));
}

Loaded load() {
  Loaded loaded;
  const std::string folder = program_folder();
  if (folder.empty()) {
    loaded.problem = "the program's own folder is not known";
    return loaded;
  }
  // Installed, the module is in LIBDIR/kestravo; in the build, beside the
  // program. Only these two places: never a search path.
  const std::vector<std::string> places{folder + "/" KESTRAVO_PAGE_MODULE_FROM_BIN "/" + kModule,
                                        folder + "/" + kModule};
  for (const std::string& place : places) {
    if (::access(place.c_str(), F_OK) != 0) continue;
    // The module stays loaded for the rest of the program's life.
    void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* error = dlerror();
      loaded.problem = error != nullptr ? error : place + " cannot be loaded";
      return loaded;
    }
    loaded.entry = reinterpret_cast<PageMakerEntry*>(::dlsym(module, kPageMakerEntry));
    if (loaded.entry == nullptr) loaded.problem = place + " has no " + kPageMakerEntry;
    return loaded;
  }
  loaded.problem = std::string("no ") + kModule + " in " +
                   places.front().substr(0, places.front().rfind('/')) + " or " + folder;
  return loaded;
}

}  // namespace

bool make_page(std::string_view printout, const PagePlan& plan, std::string* document,
               std::string* why) {
  static const Loaded loaded = load();
  if (loaded.entry == nullptr) {
    *why = "the page maker cannot be loaded: " + loaded.problem;
    return false;
  }
  return loaded.entry(printout, plan, document, why);
}

}  // namespace kestravo
