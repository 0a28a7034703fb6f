// The interpreter's warnings: one entry for each kind of problem, with where
// it happened first, what happened and how often.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestravo::preview {

class WarningList {
 public:
  // A problem of `kind` at byte `offset`; `text` is asked for only the
  // first time the kind comes up.
  void add(const std::string& kind, std::uint64_t offset, const std::function<std::string()>& text);
  bool empty() const { return entries_.empty(); }
  // "byte N: " and the text, with the count when there was more than one.
  std::vector<std::string> lines() const;

 private:
  struct Entry {
    std::uint64_t offset;
    std::string text;
    std::int64_t count;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace kestravo::preview
