// Creating, dropping and listing a collection's secondary indexes. The indexes live in memory;
// "config.json" lists their fields so that the open rebuilds them.

#include <algorithm>

#include "helvodb/collection/collection.h"
#include "helvodb/core/log.h"

namespace helvodb {

// The backfill runs under the payload store's shared lock, which is released before the config is
// touched. The field is listed only after the backfill returns.
HelvoResult<void> Collection::create_index(std::string_view field) {
  if (auto live = check_writable(); !live) return live;
  {
    auto lock = payload_storage->lock_shared();
    backfill_secondary_index(*payload_storage->get(), *secondary_indexes, field);
  }
  bool listed = false;
  config_file->update([&](CollectionConfig& c) {
    auto& fields = c.indexed_fields;
    // The binary search relies on the list staying sorted, and inserting at the found position
    // keeps it so: "brand" goes between "age" and "city".
    const auto at = std::ranges::lower_bound(fields, field);
    listed = at != fields.end() && *at == field;
    if (!listed) fields.insert(at, std::string(field));
  });
  if (listed) return {};
  return save_config();
}

bool Collection::drop_index(std::string_view field) {
  const bool removed = secondary_indexes->drop(field);
  bool listed = false;
  config_file->update([&](CollectionConfig& c) {
    const auto at = std::ranges::find(c.indexed_fields, field);
    listed = at != c.indexed_fields.end();
    if (listed) c.indexed_fields.erase(at);
  });
  // A failed save is only logged, because the index and the list entry are already gone from
  // memory. The caller still gets true.
  if (listed) {
    if (auto r = save_config(); !r) {
      log_warn(
          "drop_secondary_index: failed to persist index removal to config.json; the next "
          "flush will re-persist it",
          {{"field", field}, {"error", r.error().message()}});
    }
  }
  // True when either the index or the config entry existed, so a field found in just one place
  // still counts as dropped.
  return removed || listed;
}

std::vector<IndexInfo> Collection::list_indexes() const {
  std::vector<IndexInfo> rows;
  secondary_indexes->append_listing_rows(rows);
  property_index->read([&](const PropertyIndex& properties) {
    range_index->read(
        [&](const RangeIndex& ranges) { append_graph_index_rows(properties, ranges, rows); });
  });
  return rows;
}

}  // namespace helvodb
