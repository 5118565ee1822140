#pragma once
// Whole files in and out, for arranging a test and for checking what it left.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tavlo::testing {

// Writes `bytes` to `path`, creating its folders.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes of `path`; empty when it cannot be read.
inline std::string get_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes of tests/fixtures/`relative`.
inline std::string fixture_text(std::string_view relative) {
  return get_file(std::filesystem::path(TAVLO_FIXTURES_DIR) / relative);
}

// `text` with every LF made CR LF, as editors on Windows write files.
inline std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace tavlo::testing
