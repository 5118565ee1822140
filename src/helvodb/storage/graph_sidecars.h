#pragma once
// The three graph files of a collection directory, in the compact binary encoding:
// "property_index.bin" (PropertyIndex), "range_index.bin" (RangeIndex) and "edge_store.bin"
// (EdgeStore). No header, no version, no checksum: a file that does not decode is not used.
//
// Edge property values are stored as an alternative (index, then fields): 0 null, 1 boolean,
// 2 unsigned 64-bit, 3 signed 64-bit, 4 64-bit float, 5 text, 6 array (count, values), 7 object
// (count, then name text and value), so a flush and a reopen give back exactly the JSON value.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "helvodb/core/compact_codec.h"
#include "helvodb/core/error.h"
#include "helvodb/core/graph_edge.h"
#include "helvodb/storage/bitmap.h"

namespace helvodb {

using LabelProperty = std::pair<std::string, std::string>;

struct PropertyIndex {
  std::uint32_t reserved = 0;  // 0 when created; kept as read
  std::map<LabelProperty, std::map<std::string, Bitmap>> indexes;
  bool operator==(const PropertyIndex&) const = default;
};

namespace range_key {
struct Null {
  bool operator==(const Null&) const = default;
};
struct Integer {
  std::int64_t value = 0;
  bool operator==(const Integer&) const = default;
};
struct Float {
  double value = 0;
  bool operator==(const Float& o) const;
};
struct Text {
  std::string value;
  bool operator==(const Text&) const = default;
};
}  // namespace range_key

using RangeKey =
    std::variant<range_key::Null, range_key::Integer, range_key::Float, range_key::Text>;

// Alternatives in declared order, then by value (floats by IEEE total order).
struct RangeKeyLess {
  bool operator()(const RangeKey& a, const RangeKey& b) const;
};

struct RangeIndex {
  std::uint32_t reserved = 0;
  std::map<LabelProperty, std::map<RangeKey, Bitmap, RangeKeyLess>> indexes;
  bool operator==(const RangeIndex&) const = default;
};

// One container of edges with their adjacency and label lists: a shard of the concurrent edge
// store, the merged copy a CSR snapshot is built from, and the content of "edge_store.bin".
// Lists keep insertion order; removals keep the order of the rest; a list that becomes empty
// stays in its map. Lists may name ids whose edge is gone: every lookup skips them. No locking:
// the owner serialises writers.
struct EdgeStore {
  std::map<std::uint64_t, GraphEdge> edges;
  std::map<std::uint64_t, std::vector<std::uint64_t>> outgoing;
  std::map<std::uint64_t, std::vector<std::uint64_t>> incoming;
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> by_label;
  std::map<std::pair<std::uint64_t, std::string>, std::vector<std::uint64_t>> by_source_label;

  // Adds an edge with the roles asked for (the source role registers it in `outgoing` and both
  // label maps, the target role in `incoming`); an id already present is refused (EdgeExists) and
  // nothing changes.
  HelvoResult<void> add_edge(GraphEdge edge, bool index_outgoing = true,
                             bool index_incoming = true);

  // Both roles; the source role; the target role (label maps untouched). An absent id changes
  // nothing.
  void remove_edge(std::uint64_t id);
  void remove_edge_source_side(std::uint64_t id);
  void remove_edge_target_side(std::uint64_t id);
  void unindex_edge_label(std::uint64_t id, std::uint64_t source, const std::string& label);
  // Drops the node's `outgoing` and `incoming` entries and every edge they list, with the other
  // endpoint's registrations in this container.
  void remove_node_edges(std::uint64_t node);

  const GraphEdge* find(std::uint64_t id) const;
  std::vector<const GraphEdge*> get_outgoing(std::uint64_t node) const;
  std::vector<const GraphEdge*> get_incoming(std::uint64_t node) const;
  std::vector<const GraphEdge*> get_edges_by_label(std::string_view label) const;
  std::vector<const GraphEdge*> get_outgoing_by_label(std::uint64_t source,
                                                      std::string_view label) const;
  std::vector<const GraphEdge*> all_edges() const;

  bool operator==(const EdgeStore&) const = default;
};

std::string encode_property_index(const PropertyIndex& index);
std::string encode_range_index(const RangeIndex& index);
std::string encode_edge_store(const EdgeStore& store);
std::expected<PropertyIndex, DecodeError> decode_property_index(std::string_view bytes);
std::expected<RangeIndex, DecodeError> decode_range_index(std::string_view bytes);
std::expected<EdgeStore, DecodeError> decode_edge_store(std::string_view bytes);

// One edge property value in the alternative form above.
void write_property_value(std::string& out, const JsonValue& value);
bool read_property_value(CompactReader& reader, JsonValue& out);

}  // namespace helvodb
