/*
 * Merges repeated warnings by kind and lists them in the order the kinds first came up.
 */
#include "preview/render/warning_list.h"

namespace kestravo::preview {

void WarningList::add(const std::string& kind, std::uint64_t offset,
                      const std::function<std::string()>& text) {
  // The index stored for a new kind is the slot filled just below; entries are never removed, so
  // it stays right.
  auto [it, fresh] = index_.try_emplace(kind, entries_.size());
  if (fresh) {
    entries_.push_back({offset, text(), 1});
  } else {
    ++entries_[it->second].count;
  }
}

std::vector<std::string> WarningList::lines() const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    std::string line = "byte " + std::to_string(e.offset) + ": " + e.text;
    if (e.count > 1) line += " (" + std::to_string(e.count) + " times in all)";
    out.push_back(line);
  }
  return out;
}

}  // namespace kestravo::preview
