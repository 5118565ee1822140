#include "vimo/core/container_idx.h"

#include "vimo/core/fault.h"
#include "vimo/core/numberings.h"

namespace vimo {

ContainerIdx ContainerIdx::from_index_and_type(std::uint32_t index, ContainerType type) {
  check_invariant(index <= kIndexMask, "index <= ContainerIdx::MAX");
  const std::uint8_t code = type.to_u8();
  const std::uint32_t bits = type.is_unknown() ? 16u + (code & 15u) : code;
  return ContainerIdx((bits << 27) | index);
}

ContainerType ContainerIdx::get_type() const {
  const std::uint32_t bits = raw_ >> 27;
  if (bits < 16) return ContainerType::from_u8(static_cast<std::uint8_t>(bits));
  // 16 + (k & 15): a k of 6 to 15 comes back exactly; 16 to 21 read as themselves, since bits
  // 16 + (0 to 5) can only come from such codes.
  const std::uint32_t low = bits - 16;
  return ContainerType::from_u8(
      static_cast<std::uint8_t>(low >= container_type_code::kFirstUnknown ? low : bits));
}

std::string ContainerIdx::debug_string() const {
  return "ContainerIdx(" + get_type().to_string() + " " + std::to_string(to_index()) + ")";
}

}  // namespace vimo
