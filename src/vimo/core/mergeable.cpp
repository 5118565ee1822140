/*
 * Derives the root id of a mergeable child from its parent map and key, takes such an id apart
 * again, and recognises the binary values that stand for such children. new_mergeable_child writes
 * the path into the name, is_mergeable validates it through parse_mergeable_name, and
 * mergeable_parent peels off the last segment to get one level up. For reading a map entry,
 * resolve_mergeable_value checks the value against a checksum over parent, key and type, then
 * computes the child id afresh, since the value holds only the type. The functions keep no state
 * between calls; writer and parsers must agree on escaping and number spelling.
 */
#include "vimo/core/mergeable.h"

#include <vector>

#include "base/hash.h"
#include "vimo/core/fault.h"
#include "vimo/core/leb128.h"

namespace vimo {

namespace {

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kMarkerDomain = "vimo.mergeable.marker.v1";
constexpr std::uint8_t kPlaceholderMagic[] = {0x00, 0x56, 0x4D, 0x01};

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

// Base-36 digits without a leading zero (unless the whole text is "0"), within 64 bits.
std::optional<std::uint64_t> parse_base36_u64(std::string_view text) {
  // A redundant leading zero is refused so that each number has one spelling; otherwise two
  // different names could denote the same parent.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = digit_value(c);
    if (digit < 0) return std::nullopt;
    // Tested before multiplying, because unsigned arithmetic would wrap silently: value * 36 +
    // digit fits exactly when value is at most (UINT64_MAX - digit) / 36, rounded down.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / 36) return std::nullopt;
    value = value * 36 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string encode_counter(Counter counter) {
  if (counter >= 0) return encode_base36(static_cast<std::uint64_t>(counter));
  // Widened to 64 bits before negating, since the lowest 32-bit counter, -2147483648, has no
  // positive 32-bit counterpart.
  return "-" + encode_base36(static_cast<std::uint64_t>(-static_cast<std::int64_t>(counter)));
}

// "@peer:counter" after the "@": the parent of a normal map.
std::optional<ID> parse_normal_parent(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto peer = parse_base36_u64(text.substr(0, colon));
  const auto counter = parse_base36_i32(text.substr(colon + 1));
  if (!peer || !counter) return std::nullopt;
  return ID{*peer, *counter};
}

// Offset of the first unescaped ">", if any.
std::optional<std::size_t> find_first_separator(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      // Steps over the escaped character, so in "$a\>b>k" the ">" at offset 3 is passed by and the
      // result is 5.
      ++i;
    } else if (path[i] == '>') {
      return i;
    }
  }
  return std::nullopt;
}

// The escaped root name of a "$" parent: no unescaped NUL or "/", and only "\>" or "\\".
bool valid_escaped_root_name(std::string_view name) {
  // An empty name is refused, and so is one starting with the mergeable prefix: a mergeable parent
  // contributes its own path and is not wrapped in "$".
  if (name.empty() || name.starts_with(kMergeablePrefix)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\0' || c == '/') return false;
    if (c == '\\') {
      if (i + 1 >= name.size() || (name[i + 1] != '>' && name[i + 1] != '\\')) return false;
      ++i;
    }
  }
  return true;
}

// Key segments: no unescaped NUL or "/", and only the four escapes.
bool valid_escaped_keys(std::string_view keys) {
  // An unescaped ">" passes, as it separates the keys of nested children. Empty segments pass too,
  // so the empty string is a valid key.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const char c = keys[i];
    if (c == '\0' || c == '/') return false;
    if (c == '\\') {
      if (i + 1 >= keys.size()) return false;
      const char next = keys[i + 1];
      if (next != '>' && next != '\\' && next != 's' && next != '0') return false;
      ++i;
    }
  }
  return true;
}

std::uint32_t marker_checksum(const ContainerID& parent, std::string_view key,
                              std::uint8_t type_code) {
  const std::vector<std::uint8_t> parent_bytes = parent.to_bytes();
  std::vector<std::uint8_t> input(kMarkerDomain.begin(), kMarkerDomain.end());
  // The lengths go in ahead of the parent bytes and the key, so moving bytes from one to the other
  // changes the input even when their concatenation stays the same.
  append_uleb128(input, parent_bytes.size());
  input.insert(input.end(), parent_bytes.begin(), parent_bytes.end());
  append_uleb128(input, key.size());
  input.insert(input.end(), key.begin(), key.end());
  input.push_back(type_code);
  return tavlo::crc32(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
}

}  // namespace

std::string encode_base36(std::uint64_t value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    // Digits come out lowest first and are therefore put in front: 71 gives "z" (35), then "1",
    // making "1z".
    out.insert(out.begin(), kDigits[value % 36]);
    value /= 36;
  }
  return out;
}

std::optional<std::int32_t> parse_base36_i32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text[0] == '-') {
    const auto magnitude = parse_base36_u64(text.substr(1));
    // "-0" is refused here, keeping "0" the only spelling of zero; a lone "-" has already failed
    // as an empty number.
    if (!magnitude || text.size() < 2 || text[1] == '0') return std::nullopt;
    // The negative side reaches one further than the positive: 2147483648 is accepted here, and
    // negated in 64 bits below, but refused without the sign.
    if (*magnitude < 1 || *magnitude > 2147483648u) return std::nullopt;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
  }
  const auto value = parse_base36_u64(text);
  if (!value || *value >= 2147483648u) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::string escape_mergeable_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // After escaping, a ">" in the segment always follows a backslash, so a bare one can only be a
  // separator. unescape_mergeable_segment reverses exactly these four pairs.
  for (const char c : segment) {
    switch (c) {
      case '>':
        out += "\\>";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\s";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape_mergeable_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '\0' || c == '/') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= segment.size()) return std::nullopt;
    switch (segment[++i]) {
      case 's':
        out += '/';
        break;
      case '\\':
        out += '\\';
        break;
      case '0':
        out += '\0';
        break;
      case '>':
        out += '>';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::optional<std::size_t> find_last_separator(std::string_view path) {
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      // A backslash with nothing after it makes the whole path malformed, so even a separator
      // already found is not reported.
      if (i + 1 >= path.size()) return std::nullopt;
      ++i;
    } else if (path[i] == '>') {
      last = i;
    }
  }
  return last;
}

bool parse_mergeable_name(std::string_view path) {
  const auto separator = find_first_separator(path);
  // A separator at offset 0 means an empty parent; refusing it also makes reading parent[0] below
  // valid.
  if (!separator || *separator == 0) return false;
  const std::string_view parent = path.substr(0, *separator);
  if (parent[0] == '@') {
    if (!parse_normal_parent(parent.substr(1))) return false;
  } else if (parent[0] == '$') {
    if (!valid_escaped_root_name(parent.substr(1))) return false;
  } else {
    return false;
  }
  return valid_escaped_keys(path.substr(*separator + 1));
}

ContainerID new_mergeable_child(const ContainerID& parent, std::string_view key,
                                ContainerType child_type) {
  if (parent.container_type() != ContainerType::map()) {
    internal_fault("mergeable child parent must be a map");
  }
  std::string name(kMergeablePrefix);
  if (parent.is_normal()) {
    name += "@" + encode_base36(parent.peer()) + ":" + encode_counter(parent.counter());
  } else if (is_mergeable(parent)) {
    // The parent's path is taken over as it stands, without escaping it again, so each level adds
    // just one ">" and key. With peer 36, counter 5 and key "a/b" the path is "@10:5>a\sb"; a
    // child of that map under "t" gets "@10:5>a\sb>t".
    name += parent.name().as_str().substr(kMergeablePrefix.size());
  } else {
    // The "$" keeps a root map whose name happens to look like "@1:2" apart from a normal map with
    // that peer and counter.
    name += "$" + escape_mergeable_segment(parent.name().as_str());
  }
  name += ">";
  name += escape_mergeable_segment(key);
  // The child type is not part of the name, only of the id: children of different types under one
  // key share a name but have different ids.
  return ContainerID::root(InternalString(name), child_type);
}

bool is_mergeable(const ContainerID& id) {
  if (!id.is_root()) return false;
  const std::string_view name = id.name().as_str();
  // The prefix test must come first, as substr throws when the name is shorter than the prefix.
  return name.starts_with(kMergeablePrefix) &&
         parse_mergeable_name(name.substr(kMergeablePrefix.size()));
}

std::optional<MergeableParent> mergeable_parent(const ContainerID& id) {
  if (!is_mergeable(id)) return std::nullopt;
  const std::string_view path = id.name().as_str().substr(kMergeablePrefix.size());
  const auto separator = find_last_separator(path);
  if (!separator) return std::nullopt;
  auto key = unescape_mergeable_segment(path.substr(*separator + 1));
  if (!key) return std::nullopt;
  const std::string_view before = path.substr(0, *separator);
  // A separator left in front of the last one means the parent is itself mergeable. "@10:5>a\sb>t"
  // yields key "t" and the mergeable map "@10:5>a\sb"; asking again for that map yields key "a/b"
  // and the normal map with peer 36, counter 5.
  if (find_first_separator(before)) {
    return MergeableParent{
        ContainerID::new_root(std::string(kMergeablePrefix) + std::string(before),
                              ContainerType::map()),
        std::move(*key), id.container_type()};
  }
  const auto parent = unescape_mergeable_segment(before);
  if (!parent || parent->empty()) return std::nullopt;
  if ((*parent)[0] == '@') {
    const auto origin = parse_normal_parent(std::string_view(*parent).substr(1));
    if (!origin) return std::nullopt;
    return MergeableParent{ContainerID::normal(*origin, ContainerType::map()), std::move(*key),
                           id.container_type()};
  }
  if ((*parent)[0] == '$' && parent->size() > 1) {
    const std::string_view name = std::string_view(*parent).substr(1);
    if (name.starts_with(kMergeablePrefix) || name.find('\0') != std::string_view::npos ||
        name.find('/') != std::string_view::npos) {
      return std::nullopt;
    }
    return MergeableParent{ContainerID::new_root(name, ContainerType::map()), std::move(*key),
                           id.container_type()};
  }
  return std::nullopt;
}

std::optional<ContainerType> check_mergeable_placeholder(const ContainerID& parent,
                                                         std::string_view key,
                                                         const VimoValue& value) {
  const VimoBinary* bytes = value.as_binary();
  // The layout is four magic bytes, the type code, then the low 24 bits of the checksum, high byte
  // first. The exact size check makes the fixed indexes below valid.
  if (bytes == nullptr || bytes->size() != 8) return std::nullopt;
  if (!std::equal(std::begin(kPlaceholderMagic), std::end(kPlaceholderMagic), bytes->begin())) {
    return std::nullopt;
  }
  const std::uint8_t code = (*bytes)[4];
  // Only the known codes 0 to 5 count; a value with a higher code stays ordinary binary data.
  if (code >= container_type_code::kFirstUnknown) return std::nullopt;
  const std::uint32_t marker = marker_checksum(parent, key, code);
  // A checksum of 0x12345678 must appear as 0x34, 0x56, 0x78; its top byte is not stored. Because
  // parent and key enter the checksum, a placeholder copied to another entry normally stops
  // matching and reads as plain binary.
  if ((*bytes)[5] != ((marker >> 16) & 0xFF) || (*bytes)[6] != ((marker >> 8) & 0xFF) ||
      (*bytes)[7] != (marker & 0xFF)) {
    return std::nullopt;
  }
  return ContainerType::from_u8(code);
}

VimoValue resolve_mergeable_value(const ContainerID& parent, std::string_view key,
                                  VimoValue value) {
  // Only a map has mergeable children; its entries are the only place a placeholder means one.
  if (parent.container_type() != ContainerType::map()) return value;
  const auto type = check_mergeable_placeholder(parent, key, value);
  if (!type) return value;
  // The id is computed from this parent and key by the same function that names new children, so
  // replicas resolving the same entry arrive at the same container.
  return VimoValue::container(new_mergeable_child(parent, key, *type));
}

}  // namespace vimo
