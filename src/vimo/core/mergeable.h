#pragma once
// Mergeable child containers. Two replicas that both create a child under one key of one map get
// the same container: its id is a root whose name is derived only from the parent map and the
// key, behind the prefix "🤝:". The parent's entry holds an 8-byte placeholder value in its
// place, which readers turn back into a reference to the child.
//
// Name grammar: prefix, then parent, then ">" and the escaped key (nested children add further
// ">" and keys). Parent: "@" peer ":" counter (base 36) for a normal map, "$" and the escaped
// name for a plain root map, or the parent's own path for a mergeable map.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vimo/core/container_id.h"
#include "vimo/core/value.h"

namespace vimo {

// The child of `parent` (which must be a map: anything else is an internal fault) under `key`.
ContainerID new_mergeable_child(const ContainerID& parent, std::string_view key,
                                ContainerType child_type);
// A root whose name is the prefix and a well-formed path.
bool is_mergeable(const ContainerID& id);

struct MergeableParent {
  ContainerID parent;
  std::string key;
  ContainerType child_type;
};
// The inverse of new_mergeable_child; nothing for any other id.
std::optional<MergeableParent> mergeable_parent(const ContainerID& id);

// The child type when `value` is a valid placeholder for exactly this parent and key.
std::optional<ContainerType> check_mergeable_placeholder(const ContainerID& parent,
                                                         std::string_view key,
                                                         const VimoValue& value);
// A valid placeholder becomes a reference to the child; any other value comes back unchanged.
VimoValue resolve_mergeable_value(const ContainerID& parent, std::string_view key, VimoValue value);

// Number forms and segment escaping of the name.
std::string encode_base36(std::uint64_t value);
std::optional<std::int32_t> parse_base36_i32(std::string_view text);
std::string escape_mergeable_segment(std::string_view segment);
std::optional<std::string> unescape_mergeable_segment(std::string_view segment);
std::optional<std::size_t> find_last_separator(std::string_view path);
// Whether the text after the prefix is a well-formed path.
bool parse_mergeable_name(std::string_view path);

}  // namespace vimo
