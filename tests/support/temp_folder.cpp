/*
 * Makes a uniquely named folder on construction and deletes it on destruction. An empty path_
 * marks a failed creation, which the destructor and write_file both check first.
 */
#include "support/temp_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace kestravo::test_support {

TempFolder::TempFolder(std::string_view prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  std::string pattern =
      ((error ? std::filesystem::path("/tmp") : base) / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp fills in the X's inside pattern's own buffer, so path_ is copied only after success.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::write_file(const std::string& name, const std::string& bytes) const {
  if (path_.empty()) return "";
  const std::string path = path_ + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  out.close();
  // close() flushes, so an error that shows only then still yields "".
  return out ? path : "";
}

}  // namespace kestravo::test_support
