#pragma once
// The rows of a collection's index listing: its secondary payload indexes, then one "hash" row
// per (label, property) pair of the graph's property index, then one "range" row per pair of
// its range index. Each group keeps the order of its index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/storage/graph_sidecars.h"

namespace helvodb {

struct IndexInfo {
  std::string label;
  std::string property;
  std::string index_type;  // "hash" or "range"
  std::uint64_t cardinality = 0;
  std::uint64_t memory_bytes = 0;
  bool operator==(const IndexInfo&) const = default;
};

// The (label, property) pairs the property index holds, copied.
std::vector<LabelProperty> indexed_properties(const PropertyIndex& index);
// The number of distinct values indexed under the pair (labels and names compared byte for
// byte); nothing when the pair has no entry, 0 when its entry is empty.
std::optional<std::uint64_t> property_cardinality(const PropertyIndex& index,
                                                  std::string_view label,
                                                  std::string_view property);

// The graph groups of the listing, appended to `rows` (the caller lists its secondary indexes
// first, each "secondary", its field, "hash", its number of keys, 0); memory is not measured.
void append_graph_index_rows(const PropertyIndex& properties, const RangeIndex& ranges,
                             std::vector<IndexInfo>& rows);

}  // namespace helvodb
