#pragma once
// What the sync benchmarks share: files put in place without any of Tavlo's checks, notes of a
// chosen size from a fixed generator, and the median of a run's rounds.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tavlo::bench {

inline void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A note of `bytes` bytes: front matter, then words and line breaks from a fixed generator.
inline std::string note_text(std::mt19937& random, int index, std::size_t bytes) {
  static const char* const kWords[] = {"garden ", "note ",  "the ",   "sync ", "## ",
                                       "- [ ] ",  "idea. ", "when\n", "#tag ", "[[link]] "};
  std::string text = "---\nid: note-" + std::to_string(index) +
                     "\nkind: note\ntitle: Note\nupdated_at: 2024-01-01T00:00:00Z\n---\n\n";
  while (text.size() < bytes) text += kWords[random() % std::size(kWords)];
  text.resize(bytes);
  return text;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace tavlo::bench
