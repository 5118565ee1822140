/*
 * Flattens the graph's two indexes into listing rows. The hash rows come from a copied list of
 * pairs, each looked up again for its count, while the range rows are read straight from their
 * map.
 */
#include "helvodb/collection/index_listing.h"

#include <algorithm>

namespace helvodb {

std::vector<LabelProperty> indexed_properties(const PropertyIndex& index) {
  std::vector<LabelProperty> pairs;
  pairs.reserve(std::max<std::size_t>(index.indexes.size(), 4));
  for (const auto& [pair, values] : index.indexes) pairs.push_back(pair);
  return pairs;
}

std::optional<std::uint64_t> property_cardinality(const PropertyIndex& index,
                                                  std::string_view label,
                                                  std::string_view property) {
  const auto it = index.indexes.find(LabelProperty(label, property));
  if (it == index.indexes.end()) return std::nullopt;
  return it->second.size();
}

void append_graph_index_rows(const PropertyIndex& properties, const RangeIndex& ranges,
                             std::vector<IndexInfo>& rows) {
  for (const auto& [label, property] : indexed_properties(properties)) {
    // The pairs were just taken from the same index, so the lookup finds each one and the fallback
    // to 0 only unwraps the optional.
    rows.push_back({label, property, "hash",
                    property_cardinality(properties, label, property).value_or(0), 0});
  }
  for (const auto& [pair, values] : ranges.indexes) {
    // The 0 cardinality of a range row is a fixed filler, not a count of its values.
    rows.push_back({pair.first, pair.second, "range", 0, 0});
  }
}

}  // namespace helvodb
