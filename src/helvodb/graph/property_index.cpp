/*
 * Files node or edge ids under label, property and value, with the values in one total order so
 * that ranges can be scanned, and reads and writes the separate range index file.
 * compare_property_values defines that order for the map and for the range bounds alike, so a
 * change to it moves both together. Insertions and removals take the write lock and lookup_range
 * the shared one, while range_ids takes none and expects its caller to hold the lock. A removal
 * finds its keys from the payload, so it needs the values that were inserted.
 */
#include "helvodb/graph/property_index.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <limits>
#include <mutex>

#include "helvodb/graph/label_index.h"
#include "helvodb/storage/file_ops.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {
namespace {

// Integers beyond 2^53 may round, so neighbours can share a key: 9007199254740993 becomes
// 9007199254740992.
double number_of(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::unsigned_integer:
      return static_cast<double>(v.as_unsigned());
    case JsonValue::Type::signed_integer:
      return static_cast<double>(v.as_signed());
    default:
      return v.as_double();
  }
}

// Turns a double's bits into an integer that sorts the same way. Negative doubles grow in bits as
// they fall in value, so their lower 63 bits are flipped: -2.0 then lands below -1.0. -0.0 becomes
// -1 and 0.0 stays 0, which makes them two neighbouring keys, and even a NaN gets a fixed place,
// as the map's ordering requires.
std::int64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

std::weak_ordering bytes_order(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0   ? std::weak_ordering::less
         : c > 0 ? std::weak_ordering::greater
                 : std::weak_ordering::equivalent;
}

// Only the first match goes, so an id filed twice under a value stays until a second removal.
void remove_one_id(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return;
  *it = ids.back();
  ids.pop_back();
}

void append_ids(std::vector<std::uint64_t>& out, const std::vector<std::uint64_t>& ids) {
  out.insert(out.end(), ids.begin(), ids.end());
}

}  // namespace

// Must remain a strict weak ordering over all JSON values, since std::map relies on it to find and
// place keys. Null is settled first so that it never reaches the text comparison, where its text
// would sort among the others.
std::weak_ordering compare_property_values(const JsonValue& a, const JsonValue& b) {
  if (a.is_null() || b.is_null()) {
    return a.is_null() == b.is_null() ? std::weak_ordering::equivalent
           : a.is_null()              ? std::weak_ordering::less
                                      : std::weak_ordering::greater;
  }
  if (a.is_bool() && b.is_bool()) return a.as_bool() <=> b.as_bool();
  if (a.is_number() && b.is_number()) {
    return total_order_key(number_of(a)) <=> total_order_key(number_of(b));
  }
  if (a.is_string() && b.is_string()) return bytes_order(a.as_string(), b.as_string());
  // Arrays, objects and pairs of different types end here. A text begins with a quote, which is a
  // lower byte than any digit or minus sign, so "9" sorts below 1.
  std::string ta;
  std::string tb;
  ta.reserve(128);
  tb.reserve(128);
  write_json_value(a, ta);
  write_json_value(b, tb);
  return bytes_order(ta, tb);
}

std::string OrderedPropertyIndex::index_key(std::string_view label, std::string_view property) {
  std::string key;
  key.reserve(label.size() + property.size() + 1);
  key.append(label);
  key.push_back('.');
  key.append(property);
  return key;
}

void OrderedPropertyIndex::insert_properties(std::string_view label, const JsonObject& properties,
                                             std::uint64_t id) {
  if (properties.empty()) return;
  std::unique_lock write(lock_);
  for (const auto& [name, value] : properties) {
    auto [entry, created] = entries_.try_emplace(index_key(label, name));
    // The label and property are stored once, when the first value arrives; later values reuse the
    // entry.
    if (created) {
      entry->second.label = std::string(label);
      entry->second.property = name;
    }
    entry->second.values[value].push_back(id);
  }
}

// The labels and properties are gathered before the lock is taken, so a node with nothing to index
// never waits for it. `visit` must not call a method that locks this index again.
template <class Visit>
void OrderedPropertyIndex::for_each_node_value(const JsonValue& payload, Visit&& visit) {
  const std::vector<std::string> labels = labels_of(payload);
  const auto props = property_entries(payload);
  if (labels.empty() || props.empty()) return;
  std::unique_lock write(lock_);
  for (const std::string& label : labels) {
    for (const auto& [name, value] : props) visit(label, name, *value);
  }
}

void OrderedPropertyIndex::insert_node_values(std::uint64_t id, const JsonValue& payload) {
  for_each_node_value(payload,
                      [&](const std::string& label, std::string_view name, const JsonValue& value) {
                        auto [entry, created] = entries_.try_emplace(index_key(label, name));
                        if (created) {
                          entry->second.label = label;
                          entry->second.property = std::string(name);
                        }
                        entry->second.values[value].push_back(id);
                      });
}

void OrderedPropertyIndex::remove_node_values(std::uint64_t id, const JsonValue& payload) {
  for_each_node_value(payload,
                      [&](const std::string& label, std::string_view name, const JsonValue& value) {
                        auto entry = entries_.find(index_key(label, name));
                        if (entry == entries_.end()) return;
                        auto key = entry->second.values.find(value);
                        if (key == entry->second.values.end()) return;
                        remove_one_id(key->second, id);
                        // Only the value goes; the property's entry stays even when it has no
                        // values left. lookup_range then answers an empty list rather than
                        // nothing, and empty() stays false.
                        if (key->second.empty()) entry->second.values.erase(key);
                      });
}

// Starts at the first key the lower bound admits and walks up until the upper bound is passed.
// With keys 1, 3 and 5, above 1 and up to 3 starts at 3 and stops at 5.
std::vector<std::uint64_t> OrderedPropertyIndex::range_ids(const PropertyValues& values,
                                                           const Bound& lower, const Bound& upper) {
  std::vector<std::uint64_t> out;
  // Without a lower bound the scan begins at the lowest key, so ids filed under null are included.
  // Likewise, a missing upper bound lets a numeric range run on into arrays, booleans and objects.
  auto it = values.begin();
  if (lower.kind == Bound::Kind::included) it = values.lower_bound(lower.value);
  if (lower.kind == Bound::Kind::excluded) it = values.upper_bound(lower.value);
  for (; it != values.end(); ++it) {
    if (upper.kind != Bound::Kind::unbounded) {
      // Checked before the ids are added, so a lower bound above the upper one ends at the first
      // key with nothing collected.
      const auto c = compare_property_values(it->first, upper.value);
      if (c > 0 || (c == 0 && upper.kind == Bound::Kind::excluded)) break;
    }
    append_ids(out, it->second);
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> OrderedPropertyIndex::lookup_range(
    std::string_view label, std::string_view property, const JsonValue* lower,
    const JsonValue* upper) const {
  // Built before locking to keep the allocation out of the locked section.
  const std::string key = index_key(label, property);
  std::shared_lock read(lock_);
  auto entry = entries_.find(key);
  if (entry == entries_.end()) return std::nullopt;
  const Bound lo = lower != nullptr ? Bound::included(*lower) : Bound::unbounded();
  const Bound hi = upper != nullptr ? Bound::included(*upper) : Bound::unbounded();
  return range_ids(entry->second.values, lo, hi);
}

IoResult<void> save_range_index(const std::filesystem::path& path, const RangeIndex& index) {
  return atomic_write_file(path, encode_range_index(index));
}

IoResult<RangeIndex> load_range_index(const std::filesystem::path& path) {
  auto bytes = file_ops::read_whole_file(path);
  if (!bytes) return io_fail(bytes.error());
  // The read succeeded but yielded no contents; this becomes an ordinary ENOENT error, so callers
  // handle a single failure path.
  if (!*bytes) return io_fail(IoError::from_errno(ENOENT));
  auto decoded = decode_range_index(**bytes);
  if (!decoded) return io_fail(IoError::invalid_data(decoded.error().message));
  return std::move(*decoded);
}

}  // namespace helvodb
