#pragma once
// ContainerIdx: the small dense number a document's arena gives each container it has seen.
// Operations, blocks and states carry it instead of the ContainerID. Bits 0-26 are the
// container's position in the arena's table, bits 27-31 its type code (an unknown type k is
// stored as 16 + (k & 15)), so the type is known without a table lookup.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "vimo/core/container_id.h"

namespace vimo {

class ContainerIdx {
 public:
  static constexpr std::uint32_t kIndexMask = 0x7ff'ffff;
  static constexpr std::uint32_t kMaxIndex = kIndexMask;

  constexpr ContainerIdx() = default;
  // The index part must fit in 27 bits (an internal fault otherwise).
  static ContainerIdx from_index_and_type(std::uint32_t index, ContainerType type);
  static constexpr ContainerIdx from_raw(std::uint32_t raw) { return ContainerIdx(raw); }

  constexpr std::uint32_t to_raw() const { return raw_; }
  constexpr std::uint32_t to_index() const { return raw_ & kIndexMask; }
  // The type from the type bits. Unknown type codes of 22 and above share their bits with codes
  // 6 to 15 and read back as those: the kind stays unknown either way.
  ContainerType get_type() const;

  // "ContainerIdx(Text 3)".
  std::string debug_string() const;

  friend constexpr auto operator<=>(ContainerIdx, ContainerIdx) = default;

 private:
  constexpr explicit ContainerIdx(std::uint32_t raw) : raw_(raw) {}
  std::uint32_t raw_ = 0;
};

}  // namespace vimo

template <>
struct std::hash<vimo::ContainerIdx> {
  std::size_t operator()(vimo::ContainerIdx idx) const noexcept {
    return std::hash<std::uint32_t>()(idx.to_raw());
  }
};
