#pragma once
// Ordered indexes over the property values of nodes or edges, and the range index file.
//
// OrderedPropertyIndex maps "{label}.{property}" to the entry's values in PropertyValueOrder,
// each with the ids holding it (insertion order, repeats kept). A collection keeps one for its
// nodes and one for its edges; neither is saved.
//
// PropertyValueOrder: null lowest; booleans false < true; numbers by value as doubles (IEEE total
// order, so 7 and 7.0 are one key); texts bytewise; any other pair by the bytes of the compact
// JSON texts (so a text sorts below a number, numbers below arrays, arrays below false, false
// below true, true below objects). Equal values share a key in the form first inserted.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/storage/graph_sidecars.h"

namespace helvodb {

std::weak_ordering compare_property_values(const JsonValue& a, const JsonValue& b);

struct PropertyValueLess {
  bool operator()(const JsonValue& a, const JsonValue& b) const {
    return compare_property_values(a, b) < 0;
  }
};

using PropertyValues = std::map<JsonValue, std::vector<std::uint64_t>, PropertyValueLess>;

struct PropertyIndexEntry {
  std::string label;
  std::string property;
  PropertyValues values;
};

struct Bound {
  enum class Kind : std::uint8_t { included, excluded, unbounded };
  Kind kind = Kind::unbounded;
  JsonValue value;
  static Bound included(JsonValue v) { return {Kind::included, std::move(v)}; }
  static Bound excluded(JsonValue v) { return {Kind::excluded, std::move(v)}; }
  static Bound unbounded() { return {}; }
};

class OrderedPropertyIndex {
 public:
  // "{label}.{property}".
  static std::string index_key(std::string_view label, std::string_view property);

  // Every property of one node or edge under its label, under one write lock.
  void insert_properties(std::string_view label, const JsonObject& properties, std::uint64_t id);
  // A node's values under each of its labels (`labels_of`, `property_entries`); the removal
  // replaces the id's first occurrence by the list's last id and drops emptied keys.
  void insert_node_values(std::uint64_t id, const JsonValue& payload);
  void remove_node_values(std::uint64_t id, const JsonValue& payload);
  // Whether no property is indexed.
  bool empty() const {
    std::shared_lock read(lock_);
    return entries_.empty();
  }

  // The ids under every key within the bounds, keys ascending. A range whose lower bound lies
  // above its upper bound is empty.
  static std::vector<std::uint64_t> range_ids(const PropertyValues& values, const Bound& lower,
                                              const Bound& upper);
  // Inclusive bounds (absent: unbounded); nothing when the index has no such entry.
  std::optional<std::vector<std::uint64_t>> lookup_range(std::string_view label,
                                                         std::string_view property,
                                                         const JsonValue* lower,
                                                         const JsonValue* upper) const;

  // For readers that scan with range_ids themselves: the lock and the entries it guards.
  std::shared_mutex& lock() const { return lock_; }
  const std::unordered_map<std::string, PropertyIndexEntry>& entries_locked() const {
    return entries_;
  }

 private:
  // Calls visit(label, name, value) for each of the node's labels and properties, under the
  // write lock; nothing for a node without labels or without properties.
  template <class Visit>
  void for_each_node_value(const JsonValue& payload, Visit&& visit);

  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, PropertyIndexEntry> entries_;
};

// "range_index.bin": the compact encoding of the range index, replaced whole through a synced
// temporary. Load failures (missing file included) are IoErrors; a file that does not decode is
// invalid data with the decoder's text.
IoResult<void> save_range_index(const std::filesystem::path& path, const RangeIndex& index);
IoResult<RangeIndex> load_range_index(const std::filesystem::path& path);

}  // namespace helvodb
