/*
 * Builds byte strings from integer literals or by joining others, and prints them as hex, so that
 * codec tests can spell out encoded input and show it in failures.
 */
#pragma once
// Byte-string helpers shared by the column codec tests.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace vimo::testing {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that literals such as 0xFF need no cast; each keeps only its low eight bits.
inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline std::span<const std::uint8_t> view(const Bytes& b) { return b; }

// Bytes {0x01, 0xAB} give "01 AB"; empty input gives an empty string.
inline std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace vimo::testing
