// A shared library opened with dlopen at first use, and the functions of its
// table looked up by name: what the loaders of the libraries used only for
// some printers or features share (printer/network/cups_library.h and the preview's
// cupsimage_library.h and chafa_library.h). Each loader keeps its table as
// an X-macro list of the functions' names, which debian/dlopen-libraries
// also reads.
//
// A library opened stays loaded for the rest of the process's life: the
// functions found in it are called as long as the process runs.
//
// Errors: kept as a message, problem(), never thrown: the loader's own
// (dlerror(3), which names the file) for a library none of whose names
// loads, and "SONAME has no NAME" for the first function it lacks.
#pragma once

#include <initializer_list>
#include <string>

namespace kestravo {

class SharedLibrary {
 public:
  // Opens the first of `sonames` that loads, in order (the one the program
  // is built against first).
  explicit SharedLibrary(std::initializer_list<const char*> sonames);

  // Points `function` at the library's function `name`, or at nothing when
  // the library is not open or lacks it (then problem() says so, unless it
  // already says something else).
  template <typename Function>
  void find(const char* name, Function*& function) {
    function = reinterpret_cast<Function*>(symbol(name));
  }

  // Empty while the library is open and has had every function looked up.
  const std::string& problem() const { return problem_; }

 private:
  void* symbol(const char* name);

  void* handle_ = nullptr;
  std::string soname_;  // the one opened
  std::string problem_;
};

// A library's table of functions, looked up once: `api`, a struct of
// function pointers, and why it cannot be used, if it cannot.
template <typename Api>
struct FunctionTable {
  Api api{};
  std::string problem;  // empty when every function was found

  // True when every function was found; otherwise false, with the reason
  // in *why (when given).
  bool usable(std::string* why) const {
    if (problem.empty()) return true;
    if (why != nullptr) *why = problem;
    return false;
  }
};

// Opens the first of `sonames` that loads and fills a table:
// find_all(library, api) looks each of its functions up
// (library.find("name", api.name)).
template <typename Api, typename FindAll>
FunctionTable<Api> load_functions(std::initializer_list<const char*> sonames, FindAll find_all) {
  FunctionTable<Api> table;
  SharedLibrary library(sonames);
  find_all(library, table.api);
  table.problem = library.problem();
  return table;
}

}  // namespace kestravo
