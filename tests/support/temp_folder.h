// The one temporary folder of the tests and the benchmark: made fresh and
// private (mkdtemp under $TMPDIR, or /tmp) when constructed, and removed with
// everything in it when destroyed.
//
// Errors: a folder that cannot be made leaves path() empty (ok() false);
// write_file returns "" when the file cannot be written. Nothing throws.
#pragma once

#include <string>
#include <string_view>

namespace kestravo::test_support {

class TempFolder {
 public:
  // The folder's name begins with `prefix` (for example "kestravo-e2e").
  explicit TempFolder(std::string_view prefix = "kestravo-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Writes the bytes to a file of that name in the folder; returns its full
  // path, or "" on failure.
  std::string write_file(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

}  // namespace kestravo::test_support
