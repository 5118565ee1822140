/*
 * Translates container types and ids between their numberings, byte form and text, and gives ids
 * their sort order. A type is held as its type code, and the declaration index is looked up only
 * at the edges. In the byte form the top bit of the first byte tells a root from a normal id,
 * which decides how the rest is read. Decoding reports malformed input as an error value, and the
 * variant for the library's own bytes turns that error into an internal fault.
 */
#include "vimo/core/container_id.h"

#include "base/little_endian.h"
#include "base/utf8.h"
#include "vimo/core/errors.h"
#include "vimo/core/fault.h"
#include "vimo/core/leb128.h"

namespace vimo {

namespace {

// Type code -> declaration index and back, for the six known kinds.
constexpr std::uint8_t kIndexOfCode[] = {
    container_type_index::kMap,         container_type_index::kList,
    container_type_index::kText,        container_type_index::kTree,
    container_type_index::kMovableList, container_type_index::kCounter};
// The inverse of the table above, read by position: index 0 is Text here, while code 0 is Map
// there. A change to one table needs the matching change in the other.
constexpr std::uint8_t kCodeOfIndex[] = {
    container_type_code::kText,        container_type_code::kMap,  container_type_code::kList,
    container_type_code::kMovableList, container_type_code::kTree, container_type_code::kCounter};

}  // namespace

// An index past the known kinds is kept unchanged as the type code, and declaration_index hands it
// back the same way, so an unknown type survives the round trip.
ContainerType ContainerType::from_declaration_index(std::uint8_t index) {
  if (index < container_type_index::kFirstUnknown) return ContainerType(kCodeOfIndex[index]);
  return ContainerType(index);
}

std::uint8_t ContainerType::declaration_index() const {
  // The unknown test comes first because kIndexOfCode has entries for the six known codes only.
  return is_unknown() ? code_ : kIndexOfCode[code_];
}

ContainerKind ContainerType::kind() const {
  switch (code_) {
    case container_type_code::kMap:
      return ContainerKind::map;
    case container_type_code::kList:
      return ContainerKind::list;
    case container_type_code::kText:
      return ContainerKind::text;
    case container_type_code::kTree:
      return ContainerKind::tree;
    case container_type_code::kMovableList:
      return ContainerKind::movable_list;
    case container_type_code::kCounter:
      return ContainerKind::counter;
    default:
      return ContainerKind::unknown;
  }
}

std::string ContainerType::to_string() const {
  switch (kind()) {
    case ContainerKind::map:
      return "Map";
    case ContainerKind::list:
      return "List";
    case ContainerKind::text:
      return "Text";
    case ContainerKind::tree:
      return "Tree";
    case ContainerKind::movable_list:
      return "MovableList";
    case ContainerKind::counter:
      return "Counter";
    case ContainerKind::unknown:
      break;
  }
  // kind() folds all unknown codes into one value, so the number is printed to keep them apart.
  return "Unknown(" + std::to_string(code_) + ")";
}

ContainerID ContainerID::root(InternalString name, ContainerType type) {
  ContainerID id;
  id.name_ = std::move(name);
  id.type_ = type;
  id.is_root_ = true;
  return id;
}

// The flag has to be cleared here, as a default-constructed id is a root. name_ stays empty.
ContainerID ContainerID::normal(PeerID peer, Counter counter, ContainerType type) {
  ContainerID id;
  id.peer_ = peer;
  id.counter_ = counter;
  id.type_ = type;
  id.is_root_ = false;
  return id;
}

std::vector<std::uint8_t> ContainerID::to_bytes() const {
  std::vector<std::uint8_t> out;
  if (is_root_) {
    const std::string_view name = name_.as_str();
    // 11 is the type byte plus at most 10 bytes for the ULEB128 form of a 64-bit length. The name
    // "notes" takes 1 + 1 + 5 = 7 bytes in all.
    out.reserve(name.size() + 11);
    out.push_back(static_cast<std::uint8_t>(0x80 | type_.to_u8()));
    append_uleb128(out, name.size());
    out.insert(out.end(), name.begin(), name.end());
    return out;
  }
  out.reserve(13);
  out.push_back(type_.to_u8());
  tavlo::le::append_u64(out, peer_);
  // The cast keeps the bit pattern of a negative counter: -1 is written as four 0xFF bytes, and
  // the cast in try_from_bytes restores it.
  tavlo::le::append_u32(out, static_cast<std::uint32_t>(counter_));
  return out;
}

std::expected<ContainerID, VimoError> ContainerID::try_from_bytes(
    std::span<const std::uint8_t> bytes) {
  const auto failed = [] {
    return std::unexpected(VimoError::decode("Decode container id failed"));
  };
  if (bytes.empty()) return failed();
  const ContainerType type = ContainerType::from_u8(bytes[0] & 0x7F);
  if ((bytes[0] & 0x80) == 0) {
    if (bytes.size() != 13) return failed();
    PeerID peer = 0;
    // Going from the last byte to the first puts bytes[1], the lowest, in the low bits, whatever
    // the byte order of the machine.
    for (int i = 7; i >= 0; --i) peer = (peer << 8) | bytes[1 + i];
    std::uint32_t counter = 0;
    for (int i = 3; i >= 0; --i) counter = (counter << 8) | bytes[9 + i];
    return normal(peer, static_cast<Counter>(counter), type);
  }
  if (bytes.size() < 2) return failed();
  std::span<const std::uint8_t> rest = bytes.subspan(1);
  const auto length = read_uleb128(rest);
  // After the length is read, `rest` must hold exactly the name, so a name cut short and extra
  // bytes behind it both fail.
  if (!length || *length != rest.size()) return failed();
  const std::string_view name(reinterpret_cast<const char*>(rest.data()), rest.size());
  // The name is checked as UTF-8 only; the rules of is_valid_root_name are not applied, so an
  // empty name decodes.
  if (!tavlo::is_valid_utf8(name)) return failed();
  return root(InternalString(name), type);
}

ContainerID ContainerID::from_bytes(std::span<const std::uint8_t> bytes) {
  auto id = try_from_bytes(bytes);
  if (!id) internal_fault("called `Result::unwrap()` on an `Err` value");
  return *std::move(id);
}

std::string ContainerID::to_string() const {
  if (is_root_) return "cid:root-" + name_.to_string() + ":" + type_.to_string();
  return "cid:" + id().to_string() + ":" + type_.to_string();
}

std::string ContainerID::debug_string() const {
  if (is_root_) return "Root(" + debug_quote(name_.as_str()) + " " + type_.to_string() + ")";
  return "Normal(" + type_.to_string() + " " + id().to_string() + ")";
}

std::strong_ordering operator<=>(const ContainerID& a, const ContainerID& b) {
  // Settling root against normal first means the steps below compare two ids of the same form, by
  // the fields that form uses. The type code comes last, so roots with one name and different
  // types sort next to each other.
  if (a.is_root_ != b.is_root_)
    return a.is_root_ ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.is_root_) {
    if (auto c = a.name_ <=> b.name_; c != 0) return c;
  } else {
    if (auto c = a.id() <=> b.id(); c != 0) return c;
  }
  return a.type_.to_u8() <=> b.type_.to_u8();
}

std::string debug_string(std::span<const ContainerID> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ", ";
    out += ids[i].debug_string();
  }
  out += "]";
  return out;
}

bool is_valid_root_name(std::string_view name) {
  if (name.empty() || name.starts_with(kMergeablePrefix)) return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace vimo
