#pragma once
// Containers: their type and their id. A root container exists by name in every replica; a
// normal container is named by the id of the operation that created it. The byte form of a
// ContainerID is little-endian (unlike ID keys) with a LEB128 name length.

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_quote.h"
#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/numberings.h"

namespace vimo {

class VimoError;

// The name prefix of mergeable child containers: the handshake character U+1F91D and ":".
inline constexpr std::string_view kMergeablePrefix = "\xF0\x9F\xA4\x9D:";

enum class ContainerKind : std::uint8_t { text, map, list, movable_list, tree, counter, unknown };

// A container type, held as its type code: 0-5 the known kinds, 6 and above a kind this version
// does not know, kept so that such containers survive decoding and re-encoding.
class ContainerType {
 public:
  constexpr ContainerType() = default;
  static constexpr ContainerType map() { return ContainerType(container_type_code::kMap); }
  static constexpr ContainerType list() { return ContainerType(container_type_code::kList); }
  static constexpr ContainerType text() { return ContainerType(container_type_code::kText); }
  static constexpr ContainerType tree() { return ContainerType(container_type_code::kTree); }
  static constexpr ContainerType movable_list() {
    return ContainerType(container_type_code::kMovableList);
  }
  static constexpr ContainerType counter() { return ContainerType(container_type_code::kCounter); }
  // By type code; never fails.
  static constexpr ContainerType from_u8(std::uint8_t code) { return ContainerType(code); }
  // By declaration index (the portable value form); never fails.
  static ContainerType from_declaration_index(std::uint8_t index);

  constexpr std::uint8_t to_u8() const { return code_; }
  std::uint8_t declaration_index() const;
  ContainerKind kind() const;
  bool is_unknown() const { return code_ >= container_type_code::kFirstUnknown; }

  // "Text", "Map", ..., "Unknown(9)"; the debug form is the same.
  std::string to_string() const;

  friend constexpr bool operator==(ContainerType, ContainerType) = default;

 private:
  constexpr explicit ContainerType(std::uint8_t code) : code_(code) {}
  std::uint8_t code_ = container_type_code::kMap;
};

class ContainerID {
 public:
  // An empty root map; for default-constructed holders only.
  ContainerID() = default;
  static ContainerID root(InternalString name, ContainerType type);
  static ContainerID new_root(std::string_view name, ContainerType type) {
    return root(InternalString(name), type);
  }
  static ContainerID normal(PeerID peer, Counter counter, ContainerType type);
  static ContainerID normal(ID id, ContainerType type) { return normal(id.peer, id.counter, type); }

  bool is_root() const { return is_root_; }
  bool is_normal() const { return !is_root_; }
  ContainerType container_type() const { return type_; }
  // Root only: the name (empty for a normal id).
  const InternalString& name() const { return name_; }
  // Normal only: the creating operation (zero for a root).
  PeerID peer() const { return peer_; }
  Counter counter() const { return counter_; }
  ID id() const { return {peer_, counter_}; }

  // Normal: type code, peer (u64 LE), counter (i32 LE): 13 bytes. Root: 0x80 | type code, the
  // name's byte length (ULEB128), the name.
  std::vector<std::uint8_t> to_bytes() const;
  // For bytes from outside: every malformed input is DecodeError("Decode container id failed").
  static std::expected<ContainerID, VimoError> try_from_bytes(std::span<const std::uint8_t> bytes);
  // For bytes the library wrote itself: malformed bytes are an internal fault.
  static ContainerID from_bytes(std::span<const std::uint8_t> bytes);

  // "cid:root-notes:Map", "cid:2@1:Text".
  std::string to_string() const;
  // Root("notes" Map), Normal(Text 2@1).
  std::string debug_string() const;

  friend bool operator==(const ContainerID& a, const ContainerID& b) {
    if (a.is_root_ != b.is_root_ || a.type_ != b.type_) return false;
    return a.is_root_ ? a.name_ == b.name_ : a.peer_ == b.peer_ && a.counter_ == b.counter_;
  }
  // Roots before normal ids; then name or (peer, counter); then the type code.
  friend std::strong_ordering operator<=>(const ContainerID& a, const ContainerID& b);

 private:
  InternalString name_;
  PeerID peer_ = 0;
  Counter counter_ = 0;
  ContainerType type_;
  bool is_root_ = true;
};

// "[Root(\"a\" Map), Normal(Text 2@1)]": the debug form of a list of ids.
std::string debug_string(std::span<const ContainerID> ids);

// Not empty, not beginning with the mergeable prefix, and neither "/" nor NUL inside.
bool is_valid_root_name(std::string_view name);

// The text in double quotes, with quotes, backslashes and control characters escaped.
using tavlo::debug_quote;

}  // namespace vimo

template <>
struct std::hash<vimo::ContainerID> {
  std::size_t operator()(const vimo::ContainerID& id) const noexcept {
    const std::size_t kind = id.container_type().to_u8();
    if (id.is_root()) return std::hash<vimo::InternalString>()(id.name()) ^ (kind << 1);
    return std::hash<vimo::ID>()(id.id()) ^ (kind << 3);
  }
};
