#pragma once
// The 8-byte placeholder a map entry holds for a mergeable child, made as a writer makes it
// (magic, type code, the low three bytes of the marker checksum), for tests of readers.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/hash.h"
#include "vimo/core/container_id.h"
#include "vimo/core/value.h"

namespace vimo::testing {

inline VimoValue mergeable_placeholder(const ContainerID& parent, std::string_view key,
                                       std::uint8_t code) {
  std::string input = "vimo.mergeable.marker.v1";
  const auto parent_bytes = parent.to_bytes();
  input += static_cast<char>(parent_bytes.size());  // under 128: one LEB128 byte
  input.append(parent_bytes.begin(), parent_bytes.end());
  input += static_cast<char>(key.size());
  input += key;
  input += static_cast<char>(code);
  const std::uint32_t crc = tavlo::crc32(input);
  return VimoValue::binary({0x00, 0x56, 0x4D, 0x01, code, static_cast<std::uint8_t>(crc >> 16),
                            static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
}

}  // namespace vimo::testing
