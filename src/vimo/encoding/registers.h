#pragma once
// What the encoders number and the decoders resolve: registers that give each distinct peer, key
// or string one table position (in order of first registration), the resolution of a container
// reference made of such positions, and the value kind of an op's kind byte.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vimo/core/container_id.h"
#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"

namespace vimo {

// An append-only table of distinct values and the index that finds their positions. Positions
// start at 0 and never move, so an index written early stays valid as the table grows.
template <class T, class Hash = std::hash<T>, class Equal = std::equal_to<T>>
class ValueRegister {
 public:
  // The value's position, registering it when it is new.
  std::size_t register_value(const T& value) {
    const auto [it, inserted] = positions_.try_emplace(value, values_.size());
    if (inserted) values_.push_back(value);
    return it->second;
  }
  // The position of a value registered before; nothing otherwise.
  const std::size_t* find(const T& value) const {
    const auto it = positions_.find(value);
    return it == positions_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const std::vector<T>& values() const { return values_; }
  // The table, in position order; the register is spent afterwards.
  std::vector<T> take() { return std::move(values_); }

 private:
  std::vector<T> values_;
  std::unordered_map<T, std::size_t, Hash, Equal> positions_;
};

// Shared strings: the same record, or the same bytes.
using SharedString = std::shared_ptr<const std::string>;
struct SharedStringHash {
  std::size_t operator()(const SharedString& s) const noexcept {
    return s ? std::hash<std::string_view>()(*s) : 0;
  }
};
struct SharedStringEqual {
  bool operator()(const SharedString& a, const SharedString& b) const noexcept {
    if (a == b) return true;
    return a && b && a->size() == b->size() && *a == *b;
  }
};

using PeerRegister = ValueRegister<PeerID>;
using KeyRegister = ValueRegister<InternalString>;
using StringRegister = ValueRegister<SharedString, SharedStringHash, SharedStringEqual>;

// A container as the encodings store it: positions in the block's peer and key tables.
struct EncodedContainerRef {
  std::uint64_t peer_index = 0;     // normal container: its creator's peer
  std::int32_t counter_or_key = 0;  // normal: the creating op's counter; root: the name's key
  std::uint8_t type_code = 0;       // container type code
  std::uint8_t is_root = 0;         // non-zero for a root container
  friend bool operator==(const EncodedContainerRef&, const EncodedContainerRef&) = default;
};

// The container a reference names. A key or peer index outside its table and a normal
// container with a negative counter are DecodeDataCorruptionError; a root name that is empty or
// holds "/" or NUL is InvalidRootContainerName, so imports can report the name itself.
VimoResult<ContainerID> decode_container_ref(const EncodedContainerRef& ref,
                                             std::span<const PeerID> peers,
                                             std::span<const InternalString> keys);

// The value kind of an op, in the order of its enumeration: codes 0 to 15 are the members of the
// same number, `future` (a kind this version does not know) comes next, and code 16 last.
enum class ValueKind : std::uint8_t {
  null,
  true_value,
  false_value,
  i64,
  f64,
  str,
  binary,
  container_ref,
  map_delete,
  seq_delete,
  int_delta,
  value,
  style_start,
  tree_move_short,
  move_value,
  set_value,
  future,
  tree_move_full,
};

// The kind byte's low 7 bits select the kind; the high bit plays no part.
struct DecodedValueKind {
  ValueKind kind;
  std::uint8_t code;  // the low 7 bits
  friend bool operator==(const DecodedValueKind&, const DecodedValueKind&) = default;
};

// Every byte decodes: 0-15 and 16 to their kinds, 17-127 to `future` carrying the code.
DecodedValueKind value_kind_from_byte(std::uint8_t byte);

// The kind byte of each known kind (the future kind's byte is the one it was read with).
std::uint8_t value_kind_code(ValueKind kind);

}  // namespace vimo
