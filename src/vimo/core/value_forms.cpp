/*
 * Reads and writes dynamic values in two byte forms, compact and portable. Both value readers loop
 * over one value at a time: a scalar is built at once, a non-empty list or map is opened on a
 * ValueBuilder, and deliver folds finished values into their parents until the outermost is
 * complete. Both writers share write_value, with a form object supplying the bytes. The public
 * readers work on a copy of the span and advance `input` only on success. Compact bytes depend on
 * a key table, peer and counter held by the caller, while portable bytes carry keys and container
 * IDs in full.
 */
#include "vimo/core/value_forms.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "vimo/core/leb128.h"
#include "vimo/core/numberings.h"

namespace vimo {

namespace {

// The list and map caps bound only what is reserved before the items are read. A longer collection
// is still accepted and grows as its items arrive, so a large count in a short input does not
// cause a large allocation by itself.
constexpr std::uint64_t kMaxReservedListItems = 43'690;
constexpr std::uint64_t kMaxReservedMapEntries = 21'845;
constexpr std::uint64_t kMaxReservedBinaryBytes = 1'048'576;

// The view borrows the bytes and does not check them; the readers validate before they build a
// string from it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A list or map being read: what it still expects and what it holds so far.
struct OpenCollection {
  bool is_map = false;
  // Must be at least 1 when the collection is opened: deliver decrements before testing for zero,
  // so 0 would wrap around. The readers therefore never open an empty list or map.
  std::uint64_t remaining = 0;
  // Items delivered so far, which is also the position of the item being read.
  std::uint64_t index = 0;
  VimoList items;
  VimoMap entries;
  std::string key;         // the key of the entry being read
  Counter counter = 0;     // compact form: the counter of the values inside
  bool counts_up = false;  // compact form: item i takes counter + i (a top-level list)
};

// The open lists and maps of one read, innermost last. The depth is bounded by kMaxValueDepth,
// not by the call stack.
class ValueBuilder {
 public:
  // Counts the collections already open, so a reader must test it before opening another.
  std::size_t depth() const { return open_.size(); }
  // The pointer is into a vector and holds only until the next open or deliver.
  OpenCollection* innermost() { return open_.empty() ? nullptr : &open_.back(); }

  void open(OpenCollection collection) { open_.push_back(std::move(collection)); }

  // Hands a finished value to its list or map, closing every collection it completes; answers
  // the outermost value once it is finished.
  std::optional<VimoValue> deliver(VimoValue value) {
    // One scalar may finish several levels. In [[7]], delivering 7 completes the inner list, which
    // becomes `value` and goes round again to complete the outer list; with nothing left open, the
    // outer list is returned.
    while (!open_.empty()) {
      OpenCollection& c = open_.back();
      if (c.is_map) {
        // A repeated key replaces the earlier value but still uses up one of the announced
        // entries, so the finished map may be smaller than its count.
        c.entries.insert_or_assign(std::move(c.key), std::move(value));
        c.key.clear();
      } else {
        c.items.push_back(std::move(value));
      }
      ++c.index;
      if (--c.remaining != 0) return std::nullopt;
      // The contents are moved into the new value before pop_back destroys the collection that `c`
      // refers to.
      value = c.is_map ? VimoValue::map(std::move(c.entries)) : VimoValue::list(std::move(c.items));
      open_.pop_back();
    }
    return value;
  }

 private:
  std::vector<OpenCollection> open_;
};

Counter saturating_add(Counter base, std::uint64_t n) {
  // The sum is taken in 64 bits with n capped first, so it cannot overflow. A base of INT32_MAX -
  // 3 plus 10 is clamped to INT32_MAX.
  const std::int64_t sum = static_cast<std::int64_t>(base) +
                           static_cast<std::int64_t>(std::min<std::uint64_t>(n, UINT32_MAX));
  return static_cast<Counter>(std::clamp<std::int64_t>(sum, INT32_MIN, INT32_MAX));
}

std::optional<double> read_double(std::span<const std::uint8_t>& input, bool big_endian) {
  if (input.size() < 8) return std::nullopt;
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    // The bits are gathered from the most significant byte down, so the byte order of the machine
    // does not matter; little-endian input is read from byte 7 back to byte 0.
    const std::uint8_t byte = input[big_endian ? i : 7 - i];
    bits = (bits << 8) | byte;
  }
  input = input.subspan(8);
  return std::bit_cast<double>(bits);
}

void append_double(std::vector<std::uint8_t>& out, double value, bool big_endian) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    // The value 1.0 has the bits 0x3FF0000000000000, so big-endian output begins 3F F0 and
    // little-endian output ends F0 3F.
    const int shift = big_endian ? 56 - 8 * i : 8 * i;
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

// Takes `length` bytes off the front of `input`; nothing when fewer remain.
std::optional<std::span<const std::uint8_t>> take(std::span<const std::uint8_t>& input,
                                                  std::uint64_t length) {
  // The full 64-bit length is compared before the casts below, so a huge length is refused rather
  // than narrowed.
  if (length > input.size()) return std::nullopt;
  const auto taken = input.first(static_cast<std::size_t>(length));
  input = input.subspan(static_cast<std::size_t>(length));
  return taken;
}

void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  append_uleb128(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  // The length counts bytes, not characters: "é" is written as 02 C3 A9.
  append_uleb128(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// Map entries in key order, so that one value always writes the same bytes.
std::vector<const VimoMap::value_type*> sorted_entries(const VimoMap& map) {
  // The pointers refer into `map`, which must outlive them and stay unchanged while they are used.
  std::vector<const VimoMap::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

// Writes a value and everything inside it without recursion. `Form` writes one value's head
// (its kind and scalar payload or item count) and one map key.
template <class Form>
void write_value(std::vector<std::uint8_t>& out, const VimoValue& root, const Form& form) {
  // A collection whose head is written but whose children are not all out. `list` is set for a
  // list and null for a map, which uses `entries`; `next` is the child to write next.
  struct Open {
    const VimoList* list = nullptr;
    std::vector<const VimoMap::value_type*> entries;
    std::size_t next = 0;
  };
  std::vector<Open> open;
  const auto start = [&](const VimoValue& value) {
    form.head(out, value);
    // An empty list or map is not opened, because its head with a count of 0 is its whole form.
    if (const VimoList* list = value.as_list(); list != nullptr && !list->empty()) {
      open.push_back(Open{list, {}, 0});
    } else if (const VimoMap* map = value.as_map(); map != nullptr && !map->empty()) {
      open.push_back(Open{nullptr, sorted_entries(*map), 0});
    }
  };
  start(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.list != nullptr) {
      if (top.next == top.list->size()) {
        open.pop_back();
        continue;
      }
      // start may push onto `open` and move its elements, so `top` must not be used after this
      // call. That is why `next` is advanced within the argument.
      start((*top.list)[top.next++]);
    } else {
      if (top.next == top.entries.size()) {
        open.pop_back();
        continue;
      }
      const auto* entry = top.entries[top.next++];
      // The key goes out before its value, the order in which both readers expect them.
      form.key(out, entry->first);
      start(entry->second);
    }
  }
}

struct CompactForm {
  // Held by reference, so the function must outlive the form; write_compact_value uses the form
  // only within its own call.
  const std::function<std::uint64_t(std::string_view)>& key_index;

  void head(std::vector<std::uint8_t>& out, const VimoValue& value) const {
    namespace kind = compact_value_kind;
    switch (value.tag()) {
      case value_tag::kNull:
        out.push_back(kind::kNull);
        break;
      case value_tag::kBool:
        out.push_back(*value.as_bool() ? kind::kTrue : kind::kFalse);
        break;
      case value_tag::kDouble:
        out.push_back(kind::kDouble);
        // Doubles are big-endian here and little-endian in the portable form. Each reader passes
        // the matching flag to read_double.
        append_double(out, *value.as_double(), true);
        break;
      case value_tag::kI64:
        out.push_back(kind::kI64);
        append_sleb128(out, *value.as_i64());
        break;
      case value_tag::kBinary:
        out.push_back(kind::kBinary);
        append_bytes(out, *value.as_binary());
        break;
      case value_tag::kString:
        out.push_back(kind::kString);
        append_text(out, *value.as_string());
        break;
      case value_tag::kList:
        out.push_back(kind::kList);
        append_uleb128(out, value.as_list()->size());
        break;
      case value_tag::kMap:
        out.push_back(kind::kMap);
        append_uleb128(out, value.as_map()->size());
        break;
      case value_tag::kContainer:
        out.push_back(kind::kContainer);
        // Only the type is written. The peer and counter are left out, and read_compact_value
        // rebuilds them from its arguments and the position of the value.
        out.push_back(value.as_container()->container_type().to_u8());
        break;
    }
  }
  void key(std::vector<std::uint8_t>& out, std::string_view text) const {
    // Called once for each map entry, in sorted key order within a map and before the contents of
    // that entry's value. A function that hands out indexes on first use therefore sees the keys
    // in a repeatable order.
    append_uleb128(out, key_index(text));
  }
};

struct PortableForm {
  void head(std::vector<std::uint8_t>& out, const VimoValue& value) const {
    namespace index = portable_value_index;
    switch (value.tag()) {
      case value_tag::kNull:
        out.push_back(index::kNull);
        break;
      case value_tag::kBool:
        out.push_back(index::kBool);
        out.push_back(*value.as_bool() ? 1 : 0);
        break;
      case value_tag::kDouble:
        out.push_back(index::kDouble);
        append_double(out, *value.as_double(), false);
        break;
      case value_tag::kI64:
        out.push_back(index::kI64);
        // Zigzag maps -1 to 1 and 1 to 2, so numbers near zero stay short whatever their sign.
        append_uleb128(out, zigzag_encode(*value.as_i64()));
        break;
      case value_tag::kBinary:
        out.push_back(index::kBinary);
        append_bytes(out, *value.as_binary());
        break;
      case value_tag::kString:
        out.push_back(index::kString);
        append_text(out, *value.as_string());
        break;
      case value_tag::kList:
        out.push_back(index::kList);
        append_uleb128(out, value.as_list()->size());
        break;
      case value_tag::kMap:
        out.push_back(index::kMap);
        append_uleb128(out, value.as_map()->size());
        break;
      case value_tag::kContainer:
        out.push_back(index::kContainer);
        // The whole ID is written, so reading it back needs nothing from the caller.
        write_portable_container_id(out, *value.as_container());
        break;
    }
  }
  void key(std::vector<std::uint8_t>& out, std::string_view text) const { append_text(out, text); }
};

// The portable form tells a number cut short from one too long.
PortableValueError portable_error(LebFailure failure) {
  // Any failure other than a cut-short number is reported as a malformed varint.
  return failure == LebFailure::cut_short ? PortableValueError::unexpected_end
                                          : PortableValueError::malformed_varint;
}

PortableResult<std::uint64_t> read_portable_u64(std::span<const std::uint8_t>& input) {
  const auto value = read_uleb128(input);
  if (!value) return std::unexpected(portable_error(value.error()));
  return *value;
}

PortableResult<std::uint32_t> read_portable_u32(std::span<const std::uint8_t>& input) {
  const auto value = read_uleb32(input);
  if (!value) return std::unexpected(portable_error(value.error()));
  return *value;
}

PortableResult<std::uint8_t> read_portable_byte(std::span<const std::uint8_t>& input) {
  if (input.empty()) return std::unexpected(PortableValueError::unexpected_end);
  const std::uint8_t byte = input[0];
  input = input.subspan(1);
  return byte;
}

}  // namespace

// Containers in this form carry only a type, so `peer` and `counter` provide the rest of their
// IDs. Every failure gives the same corruption error and leaves `input` where it was.
VimoResult<VimoValue> read_compact_value(std::span<const std::uint8_t>& input,
                                         std::span<const InternalString> keys, PeerID peer,
                                         Counter counter) {
  namespace kind = compact_value_kind;
  const auto corrupt = [] { return std::unexpected(VimoError(err::DecodeDataCorruptionError{})); };
  std::span<const std::uint8_t> rest = input;
  ValueBuilder builder;
  while (true) {
    Counter own = counter;
    if (OpenCollection* parent = builder.innermost()) {
      // With counter 10, the items of a top-level list take 10, 11 and 12. A collection inside
      // item 1 is opened with 11 and does not count up, so containers anywhere within it take 11.
      // Values in a top-level map all take 10.
      own = parent->counts_up ? saturating_add(parent->counter, parent->index) : parent->counter;
      if (parent->is_map) {
        const auto index = read_uleb128(rest);
        // The index is checked against the table at full width before it is narrowed and used.
        if (!index || *index >= keys.size()) return corrupt();
        parent->key = std::string(keys[static_cast<std::size_t>(*index)].as_str());
      }
    }
    if (rest.empty()) return corrupt();
    const std::uint8_t value_kind = rest[0];
    rest = rest.subspan(1);
    VimoValue value;
    switch (value_kind) {
      case kind::kNull:
        // `value` is already Null by default.
        break;
      case kind::kTrue:
      case kind::kFalse:
        value = VimoValue::from_bool(value_kind == kind::kTrue);
        break;
      case kind::kI64: {
        const auto n = read_sleb128(rest);
        if (!n) return corrupt();
        value = VimoValue::from_i64(*n);
        break;
      }
      case kind::kDouble: {
        const auto d = read_double(rest, true);
        if (!d) return corrupt();
        value = VimoValue::from_double(*d);
        break;
      }
      case kind::kString:
      case kind::kBinary: {
        const auto length = read_uleb128(rest);
        if (!length) return corrupt();
        const auto bytes = take(rest, *length);
        if (!bytes) return corrupt();
        if (value_kind == kind::kBinary) {
          value = VimoValue::binary(VimoBinary(bytes->begin(), bytes->end()));
        } else {
          // Strings must be valid UTF-8, while binary payloads are taken as they are.
          if (!tavlo::is_valid_utf8(as_text(*bytes))) return corrupt();
          value = VimoValue::string(as_text(*bytes));
        }
        break;
      }
      case kind::kList:
      case kind::kMap: {
        const auto count = read_uleb128(rest);
        if (!count || *count > kMaxCompactValueCount) return corrupt();
        // Tested before the empty case, so an empty list below kMaxValueDepth open collections is
        // refused too. This agrees with nesting_depth, which counts an empty list as a level.
        if (builder.depth() >= kMaxValueDepth) return corrupt();
        const bool is_map = value_kind == kind::kMap;
        // An empty collection is finished already and is delivered like a scalar.
        if (*count == 0) {
          value = is_map ? VimoValue::map({}) : VimoValue::list({});
          break;
        }
        OpenCollection collection;
        collection.is_map = is_map;
        collection.remaining = *count;
        collection.counter = own;
        // Only a list at the very top counts up; maps and nested lists give their own counter to
        // everything inside.
        collection.counts_up = !is_map && builder.depth() == 0;
        // Every item takes at least one byte, every entry two.
        if (is_map) {
          // The reservation is the smallest of the count, what the remaining bytes could hold and
          // the cap. A count of 1000 with 40 bytes left reserves 20 entries.
          collection.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
              *count, std::min<std::uint64_t>(rest.size() / 2, kMaxReservedMapEntries))));
        } else {
          collection.items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
              *count, std::min<std::uint64_t>(rest.size(), kMaxReservedListItems))));
        }
        builder.open(std::move(collection));
        // Nothing is finished yet, so delivery is skipped and the loop goes on to the first child.
        continue;
      }
      case kind::kContainer: {
        if (rest.empty()) return corrupt();
        const ContainerType type = ContainerType::from_u8(rest[0]);
        rest = rest.subspan(1);
        value = VimoValue::container(ContainerID::normal(peer, own, type));
        break;
      }
      default:
        return corrupt();
    }
    if (auto done = builder.deliver(std::move(value))) {
      // Bytes after the value stay in `input` for the caller.
      input = rest;
      return *std::move(done);
    }
  }
}

void write_compact_value(std::vector<std::uint8_t>& out, const VimoValue& value,
                         const std::function<std::uint64_t(std::string_view)>& key_index) {
  // For the value to read back, `key_index` must give each key its position in the `keys` table
  // later passed to read_compact_value.
  write_value(out, value, CompactForm{key_index});
}

// The view points into the caller's buffer and is valid only as long as that buffer;
// read_portable_string returns a copy instead.
PortableResult<std::string_view> read_portable_string_view(std::span<const std::uint8_t>& input) {
  std::span<const std::uint8_t> rest = input;
  const auto length = read_portable_u64(rest);
  if (!length) return std::unexpected(length.error());
  const auto bytes = take(rest, *length);
  if (!bytes) return std::unexpected(PortableValueError::unexpected_end);
  if (!tavlo::is_valid_utf8(as_text(*bytes))) {
    return std::unexpected(PortableValueError::invalid_utf8);
  }
  // Reached only after the length, the bytes and the encoding have been accepted, so a refused
  // string leaves `input` unmoved.
  input = rest;
  return as_text(*bytes);
}

PortableResult<std::string> read_portable_string(std::span<const std::uint8_t>& input) {
  const auto text = read_portable_string_view(input);
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

PortableResult<ContainerID> read_portable_container_id(std::span<const std::uint8_t>& input) {
  std::span<const std::uint8_t> rest = input;
  const auto variant = read_portable_u32(rest);
  if (!variant) return std::unexpected(variant.error());
  // Variant 0 is a root container: its name, then a type byte.
  if (*variant == 0) {
    auto name = read_portable_string(rest);
    if (!name) return std::unexpected(name.error());
    const auto type = read_portable_byte(rest);
    if (!type) return std::unexpected(type.error());
    input = rest;
    return ContainerID::new_root(*name, ContainerType::from_declaration_index(*type));
  }
  // Variant 1 is a normal container: the peer, a zigzag counter of 32 bits, then a type byte. The
  // type is a declaration index, not the to_u8 number that the compact form uses.
  if (*variant == 1) {
    const auto peer = read_portable_u64(rest);
    if (!peer) return std::unexpected(peer.error());
    const auto counter = read_portable_u32(rest);
    if (!counter) return std::unexpected(counter.error());
    const auto type = read_portable_byte(rest);
    if (!type) return std::unexpected(type.error());
    input = rest;
    return ContainerID::normal(*peer, zigzag_decode_i32(*counter),
                               ContainerType::from_declaration_index(*type));
  }
  return std::unexpected(PortableValueError::unknown_variant);
}

// Follows the same loop as read_compact_value, but with keys spelled out, no counters to track and
// a specific error for each kind of failure.
PortableResult<VimoValue> read_portable_value(std::span<const std::uint8_t>& input) {
  namespace index = portable_value_index;
  using enum PortableValueError;
  std::span<const std::uint8_t> rest = input;
  ValueBuilder builder;
  while (true) {
    // Inside a map the key comes before the value's variant index. It waits in the collection
    // until deliver stores the entry, which may happen only after a whole nested value has been
    // read.
    if (OpenCollection* parent = builder.innermost(); parent != nullptr && parent->is_map) {
      auto key = read_portable_string(rest);
      if (!key) return std::unexpected(key.error());
      parent->key = *std::move(key);
    }
    const auto variant = read_portable_u32(rest);
    if (!variant) return std::unexpected(variant.error());
    VimoValue value;
    switch (*variant) {
      case index::kNull:
        break;
      case index::kBool: {
        const auto byte = read_portable_byte(rest);
        if (!byte) return std::unexpected(byte.error());
        // Only 0 and 1 are accepted, so a bool has a single valid payload byte.
        if (*byte > 1) return std::unexpected(invalid_bool);
        value = VimoValue::from_bool(*byte == 1);
        break;
      }
      case index::kDouble: {
        const auto d = read_double(rest, false);
        if (!d) return std::unexpected(unexpected_end);
        value = VimoValue::from_double(*d);
        break;
      }
      case index::kI64: {
        const auto n = read_portable_u64(rest);
        if (!n) return std::unexpected(n.error());
        value = VimoValue::from_i64(zigzag_decode(*n));
        break;
      }
      case index::kString: {
        auto text = read_portable_string(rest);
        if (!text) return std::unexpected(text.error());
        value = VimoValue::string(*std::move(text));
        break;
      }
      case index::kBinary: {
        const auto length = read_portable_u64(rest);
        if (!length) return std::unexpected(length.error());
        const auto bytes = take(rest, *length);
        if (!bytes) return std::unexpected(unexpected_end);
        value = VimoValue::binary(VimoBinary(bytes->begin(), bytes->end()));
        break;
      }
      case index::kList:
      case index::kMap: {
        const auto count = read_portable_u64(rest);
        if (!count) return std::unexpected(count.error());
        // As in the compact reader, an empty collection at the limit is refused as well.
        if (builder.depth() >= kMaxValueDepth) return std::unexpected(too_deep);
        const bool is_map = *variant == index::kMap;
        if (*count == 0) {
          value = is_map ? VimoValue::map({}) : VimoValue::list({});
          break;
        }
        OpenCollection collection;
        collection.is_map = is_map;
        collection.remaining = *count;
        // An item takes at least one byte, so a count above the bytes left cannot be met. Nothing
        // is reserved then, and the loop goes on to report the first error it actually meets.
        if (*count <= rest.size()) {
          if (is_map) {
            collection.entries.reserve(
                static_cast<std::size_t>(std::min(*count, kMaxReservedMapEntries)));
          } else {
            collection.items.reserve(
                static_cast<std::size_t>(std::min(*count, kMaxReservedListItems)));
          }
        }
        builder.open(std::move(collection));
        // The collection has children to come, so there is nothing to deliver yet.
        continue;
      }
      case index::kContainer: {
        auto id = read_portable_container_id(rest);
        if (!id) return std::unexpected(id.error());
        value = VimoValue::container(*std::move(id));
        break;
      }
      default:
        return std::unexpected(unknown_variant);
    }
    if (auto done = builder.deliver(std::move(value))) {
      input = rest;
      return *std::move(done);
    }
  }
}

// Reads a count and then the items, with no variant index in front, so these bytes are not
// interchangeable with a list value read by read_portable_value.
PortableResult<VimoList> read_portable_list(std::span<const std::uint8_t>& input) {
  std::span<const std::uint8_t> rest = input;
  const auto count = read_portable_u64(rest);
  if (!count) return std::unexpected(count.error());
  VimoList items;
  if (*count <= rest.size()) {
    items.reserve(static_cast<std::size_t>(std::min(*count, kMaxReservedListItems)));
  }
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Each item starts a read of its own, so the depth limit applies to every item separately and
    // does not count this outer list.
    auto item = read_portable_value(rest);
    if (!item) return std::unexpected(item.error());
    items.push_back(*std::move(item));
  }
  // A failure in any item returns earlier, so the caller never sees `input` moved past part of a
  // list.
  input = rest;
  return items;
}

// The map counterpart of read_portable_list: a count, then key and value pairs without a variant
// index in front.
PortableResult<VimoMap> read_portable_map(std::span<const std::uint8_t>& input) {
  std::span<const std::uint8_t> rest = input;
  const auto count = read_portable_u64(rest);
  if (!count) return std::unexpected(count.error());
  VimoMap entries;
  if (*count <= rest.size()) {
    entries.reserve(static_cast<std::size_t>(std::min(*count, kMaxReservedMapEntries)));
  }
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = read_portable_string(rest);
    if (!key) return std::unexpected(key.error());
    auto value = read_portable_value(rest);
    if (!value) return std::unexpected(value.error());
    // The last value wins for a repeated key, as in ValueBuilder::deliver.
    entries.insert_or_assign(*std::move(key), *std::move(value));
  }
  input = rest;
  return entries;
}

void write_portable_value(std::vector<std::uint8_t>& out, const VimoValue& value) {
  write_value(out, value, PortableForm{});
}

void write_portable_list(std::vector<std::uint8_t>& out, const VimoList& items) {
  // The bare count is what read_portable_list expects; writing the list through
  // write_portable_value would put a variant index before it.
  append_uleb128(out, items.size());
  for (const VimoValue& item : items) write_portable_value(out, item);
}

void write_portable_map(std::vector<std::uint8_t>& out, const VimoMap& entries) {
  append_uleb128(out, entries.size());
  // The entries are sorted here too, because the iteration order of an unordered map is not fixed
  // and equal maps could otherwise give different bytes.
  for (const auto* entry : sorted_entries(entries)) {
    append_text(out, entry->first);
    write_portable_value(out, entry->second);
  }
}

void write_portable_string(std::vector<std::uint8_t>& out, std::string_view text) {
  append_text(out, text);
}

void write_portable_container_id(std::vector<std::uint8_t>& out, const ContainerID& id) {
  if (id.is_root()) {
    // The 0 and 1 pushed here are the variants that read_portable_container_id tests for; it reads
    // them as varints, in which such small numbers take the same single byte.
    out.push_back(0);
    append_text(out, id.name().as_str());
  } else {
    out.push_back(1);
    append_uleb128(out, id.peer());
    // The counter is signed and goes through zigzag: 3 is written as 6 and -1 as 1.
    append_uleb128(out, zigzag_encode_i32(id.counter()));
  }
  // The type closes both shapes, so the reader takes it last in either branch.
  out.push_back(id.container_type().declaration_index());
}

}  // namespace vimo
