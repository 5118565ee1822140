#pragma once
// Node labels and the composite index.
//
// A node is a point whose payload names its types in the member "_labels" (only an array, only
// its string elements) and carries its properties in the other members.
//
// LabelIndex: label -> Roaring bitmap of node ids; only ids up to 4294967295 fit, a labelled node
// above that sets `overflowed` for good. Rebuilt from the payloads at every open, never saved.
//
// CompositeGraphIndex: definitions (a label and an ordered list of property names), each
// grouping nodes by composite_key_hash of their values (a missing property is null).

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helvodb/core/json_values.h"
#include "helvodb/storage/bitmap.h"

namespace helvodb {

// The string elements of the payload's "_labels" array, in order.
std::vector<std::string> labels_of(const JsonValue& payload);
// Every member except "_labels", by ascending name bytes.
std::vector<std::pair<std::string_view, const JsonValue*>> property_entries(
    const JsonValue& payload);

class LabelIndex {
 public:
  // Answers how many labels were indexed.
  std::uint64_t insert(std::uint64_t id, const JsonValue& payload);
  void remove(std::uint64_t id, const JsonValue& payload);
  // The nodes carrying every label; nothing for no labels, a missing label or no such node.
  std::optional<Bitmap> nodes_with_all_labels(const std::vector<std::string>& labels) const;
  bool overflowed() const { return overflowed_; }
  std::size_t label_count() const { return map_.size(); }

 private:
  std::unordered_map<std::string, Bitmap> map_;
  bool overflowed_ = false;
};

// SipHash with `C` compression and `D` finalisation rounds over `bytes`, keys k0 and k1.
template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
extern template std::uint64_t siphash<1, 3>(std::uint64_t, std::uint64_t, std::string_view);
extern template std::uint64_t siphash<2, 4>(std::uint64_t, std::uint64_t, std::string_view);

// SipHash-1-3 (keys 0, 0) over each value's compact JSON text followed by the byte 0xFF.
std::uint64_t composite_key_hash(const std::vector<JsonValue>& values);

struct CompositeGraphIndexDef {
  std::string label;
  std::vector<std::string> properties;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> entries;
};

class CompositeGraphIndex {
 public:
  void add_definition(std::string name, CompositeGraphIndexDef def);
  void insert_node(std::uint64_t id, const JsonValue& payload);
  void remove_node(std::uint64_t id, const JsonValue& payload);
  // Whether no composite index is defined.
  bool empty() const {
    std::shared_lock read(lock_);
    return defs_.empty();
  }
  // The ids filed under `values` by the named definition (empty when unknown).
  std::vector<std::uint64_t> lookup(std::string_view name,
                                    const std::vector<JsonValue>& values) const;
  // The names, ascending, of the definitions of `label` whose property list holds every one of
  // `properties`, each with its property count.
  std::vector<std::pair<std::string, std::size_t>> find_indexes(
      std::string_view label, const std::vector<std::string>& properties) const;

 private:
  // Calls visit(definition, key) for each definition covering one of the node's labels, under the
  // write lock; a node without labels or without properties has no keys.
  template <class Visit>
  void for_each_key(const JsonValue& payload, Visit&& visit);

  mutable std::shared_mutex lock_;
  std::map<std::string, CompositeGraphIndexDef, std::less<>> defs_;
};

}  // namespace helvodb
