#include "vimo/encoding/registers.h"

namespace vimo {
namespace {

// The rule every root name keeps (mergeable children's names included): not empty, no "/" and
// no NUL. Ids built from other names break invariants of the id's text and byte forms.
bool root_name_allowed(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

VimoResult<ContainerID> decode_container_ref(const EncodedContainerRef& ref,
                                             std::span<const PeerID> peers,
                                             std::span<const InternalString> keys) {
  const ContainerType type = ContainerType::from_u8(ref.type_code);
  if (ref.is_root != 0) {
    // Widened with its sign and compared as unsigned: a negative index is out of range too.
    const auto key = static_cast<std::uint64_t>(static_cast<std::int64_t>(ref.counter_or_key));
    if (key >= keys.size()) return std::unexpected(VimoError(err::DecodeDataCorruptionError{}));
    const InternalString& name = keys[static_cast<std::size_t>(key)];
    if (!root_name_allowed(name.as_str())) {
      return std::unexpected(VimoError(err::InvalidRootContainerName{}));
    }
    return ContainerID::root(name, type);
  }
  if (ref.peer_index >= peers.size() || ref.counter_or_key < 0) {
    return std::unexpected(VimoError(err::DecodeDataCorruptionError{}));
  }
  return ContainerID::normal(peers[static_cast<std::size_t>(ref.peer_index)], ref.counter_or_key,
                             type);
}

DecodedValueKind value_kind_from_byte(std::uint8_t byte) {
  const auto code = static_cast<std::uint8_t>(byte & 0x7F);
  if (code < 16) return {static_cast<ValueKind>(code), code};
  if (code == 16) return {ValueKind::tree_move_full, code};
  return {ValueKind::future, code};
}

std::uint8_t value_kind_code(ValueKind kind) {
  if (kind == ValueKind::tree_move_full) return 16;
  return static_cast<std::uint8_t>(kind);  // the future kind keeps its own byte elsewhere
}

}  // namespace vimo
