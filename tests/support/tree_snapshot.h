#pragma once
// What a folder holds, to compare before and after an operation that must leave it as it was.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"

namespace tavlo::testing {

// Every regular file under `root`, by path relative to it, with its bytes; only the paths that
// `keep` accepts when it is given. Empty when `root` does not exist.
inline std::map<std::string, std::string> snapshot_tree(
    const std::filesystem::path& root,
    const std::function<bool(const std::string& relative)>& keep = {}) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string relative = std::filesystem::relative(e.path(), root).string();
    if (!keep || keep(relative)) out[std::move(relative)] = get_file(e.path());
  }
  return out;
}

// Every entry below `root` (folders and symbolic links too, links not followed), relative to it
// and sorted: the shape of a tree where the bytes do not matter.
inline std::vector<std::string> list_tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.push_back(e.path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavlo::testing
