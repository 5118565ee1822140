#pragma once
// Helpers of the storage tests: whole-file reads and writes, hex, and test vectors.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace helvodb::testing {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes_to(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A vector of `dimension` values that tells `id` and `version` apart.
inline std::vector<float> vector_for(std::uint64_t id, std::size_t dimension, int version = 0) {
  std::vector<float> v(dimension);
  for (std::size_t i = 0; i < dimension; ++i) {
    v[i] = static_cast<float>(id) * 1000.0f + static_cast<float>(version) * 10.0f +
           static_cast<float>(i);
  }
  return v;
}

}  // namespace helvodb::testing
