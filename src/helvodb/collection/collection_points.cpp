// Point reads (by id, with expiry, paged in id order), point deletion with its cascade into
// every derived structure and the edges, and the small reads of the operation surface.
//
// Readers that need both stores take the vector store's lock before the payload store's, the
// order every writer that holds both uses, so a reader can never wait on a writer that waits on
// it.

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "helvodb/collection/collection.h"
#include "helvodb/collection/search_result.h"
#include "helvodb/collection/statistics_scan.h"
#include "helvodb/core/log.h"

namespace helvodb {
namespace {

const JsonValue* pointer_to(const std::optional<JsonValue>& v) { return v ? &*v : nullptr; }

// The stored payload, or nothing (an unreadable one counts as none).
std::optional<JsonValue> read_payload(const LogPayloadStorage& store, std::uint64_t id) {
  auto stored = store.retrieve(id);
  if (!stored || !*stored) return std::nullopt;
  return std::move(**stored);
}

// The stored vector, or nothing (an unreadable one counts as absent).
std::optional<std::vector<float>> read_vector(const MmapStorage& store, std::uint64_t id) {
  auto stored = store.retrieve(id);
  if (!stored || !*stored) return std::nullopt;
  return std::move(**stored);
}

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<JsonValue> read_point_payload(const LogPayloadStorage& payloads,
                                            const CollectionColumns::View& columns,
                                            std::uint64_t id) {
  std::optional<JsonValue> held;
  if (columns.read_whole_payload(id, held)) return held;
  return read_payload(payloads, id);
}

bool point_expired(const JsonValue* payload, std::uint64_t now_seconds) {
  if (payload == nullptr || !payload->is_object()) return false;
  const JsonValue* at = payload->as_object().find("_helvo_expires_at");
  // Only a non-negative integer is a time; negative, fractional or text values never expire.
  return at != nullptr && at->type() == JsonValue::Type::unsigned_integer &&
         at->as_unsigned() <= now_seconds;
}

std::vector<std::optional<Point>> Collection::fetch_points(
    std::span<const std::uint64_t> ids) const {
  std::vector<std::optional<Point>> out(ids.size());
  const CollectionConfig cfg = config();
  if (cfg.metadata_only) {
    auto payload_lock = payload_storage->lock_shared();
    const LogPayloadStorage& payloads = *payload_storage->get();
    const CollectionColumns::View columns = column_store->view();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (auto payload = read_point_payload(payloads, columns, ids[i])) {
        out[i] = Point{ids[i], {}, std::move(payload), std::nullopt};
      }
    }
    return out;
  }
  auto vector_lock = vector_storage->lock_shared();
  auto payload_lock = payload_storage->lock_shared();
  const MmapStorage& vectors = *vector_storage->get();
  const LogPayloadStorage& payloads = *payload_storage->get();
  const CollectionColumns::View columns = column_store->view();
  // In a graph collection a node may be stored without a vector and is a point all the same;
  // elsewhere a payload without its vector is a write not yet whole, and no point.
  const bool vectors_optional = cfg.dimension == 0 || cfg.graph_schema.has_value();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto vector = read_vector(vectors, ids[i]);
    if (!vector && !vectors_optional) continue;
    auto payload = read_point_payload(payloads, columns, ids[i]);
    if (!vector && !payload) continue;
    out[i] = Point{ids[i], vector ? std::move(*vector) : std::vector<float>{}, std::move(payload),
                   std::nullopt};
  }
  return out;
}

std::vector<std::optional<Point>> Collection::get_points(std::span<const std::uint64_t> ids) const {
  return get_points_unexpired(ids);
}

std::vector<std::optional<Point>> Collection::get_points_unexpired(
    std::span<const std::uint64_t> ids) const {
  const std::uint64_t now = unix_seconds(wall_clock());
  auto points = fetch_points(ids);
  for (auto& p : points) {
    if (p && point_expired(pointer_to(p->payload), now)) p.reset();
  }
  return points;
}

std::vector<std::uint64_t> Collection::sorted_point_ids() const {
  std::vector<std::uint64_t> vector_ids;
  {
    auto lock = vector_storage->lock_shared();
    vector_ids = vector_storage->get()->ids();
  }
  std::vector<std::uint64_t> payload_ids;
  {
    auto lock = payload_storage->lock_shared();
    payload_ids = payload_storage->get()->ids();
  }
  vector_ids.insert(vector_ids.end(), payload_ids.begin(), payload_ids.end());
  std::ranges::sort(vector_ids);
  const auto [last, end] = std::ranges::unique(vector_ids);
  vector_ids.erase(last, end);
  return vector_ids;
}

HelvoResult<Collection::ScrollPage> Collection::scroll(std::size_t batch_size,
                                                       std::optional<std::uint64_t> cursor,
                                                       const Filter* filter) const {
  if (auto live = check_live(); !live) return helvo_fail(live.error());
  if (batch_size == 0) return helvo_fail(herr::Config{"batch_size must be greater than 0"});
  const std::vector<std::uint64_t> ids = sorted_point_ids();
  auto it = cursor ? std::ranges::upper_bound(ids, *cursor) : ids.begin();
  const bool metadata_only = config().metadata_only;
  ScrollPage page;
  {
    auto vector_lock = vector_storage->lock_shared();
    auto payload_lock = payload_storage->lock_shared();
    const MmapStorage& vectors = *vector_storage->get();
    const LogPayloadStorage& payloads = *payload_storage->get();
    const std::uint64_t now = unix_seconds(wall_clock());
    for (; it != ids.end() && page.points.size() < batch_size; ++it) {
      auto payload = read_payload(payloads, *it);
      if (point_expired(pointer_to(payload), now)) continue;
      if (filter != nullptr && (!payload || !filter->matches(*payload))) continue;
      std::vector<float> vector;
      if (!metadata_only) vector = read_vector(vectors, *it).value_or(std::vector<float>{});
      page.points.push_back(Point{*it, std::move(vector), std::move(payload), std::nullopt});
    }
  }
  if (!page.points.empty()) page.next_cursor = page.points.back().id;
  return page;
}

HelvoResult<void> Collection::delete_points(std::span<const std::uint64_t> ids) {
  if (auto live = check_writable(); !live) return live;
  link_pending_vectors();
  // A request may name far more ids than the collection holds (a million against ten
  // thousand): each id costs one probe of the stored ids, and the rest of the work is done for
  // the distinct stored ones only, in request order. A point stored after these reads is not
  // deleted: the delete came first.
  std::unordered_set<std::uint64_t> stored;
  if (!config().metadata_only) {
    auto lock = vector_storage->lock_shared();
    for (std::uint64_t id : vector_storage->get()->ids()) stored.insert(id);
  }
  std::vector<std::uint64_t> targets;
  std::vector<std::optional<JsonValue>> old;
  {
    auto lock = payload_storage->lock_shared();
    const LogPayloadStorage& payloads = *payload_storage->get();
    for (std::uint64_t id : payloads.ids()) stored.insert(id);
    for (std::uint64_t id : ids) {
      if (stored.erase(id) != 0) targets.push_back(id);  // an id named twice counts once
    }
    // Read in log order, many records to a read: two reads per point cost more than the rest of
    // a large delete.
    old = payloads.retrieve_readable(targets);
  }
  // One durable append per log for the whole request, and none for ids that are not stored:
  // a delete of many ids must not pay a sync per id while it holds the stores.
  const auto remove_text = [&](std::span<const std::uint64_t> gone) {
    return bm25->read(
        [&](const std::unique_ptr<Bm25Index>& b) { return b->remove_points(path, gone); });
  };
  // The secondary, label and node property entries of the removed payloads; the caller holds
  // the label index's lock.
  const auto forget_payload_entries = [&] {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!old[i]) continue;
      remove_from_secondary_indexes(*secondary_indexes, targets[i], pointer_to(old[i]));
      label_index->get().remove(targets[i], *old[i]);
      replace_node_index_entries(targets[i], pointer_to(old[i]), nullptr);
    }
  };
  if (config().metadata_only) {
    std::uint64_t count = 0;
    {
      auto payload_lock = payload_storage->lock_unique();
      auto label_lock = label_index->lock_unique();
      LogPayloadStorage& payloads = *payload_storage->get();
      CollectionColumns::WriteGuard columns_guard(*column_store);
      std::vector<std::uint64_t> gone;
      for (std::size_t i = 0; i < targets.size(); ++i) {
        if (old[i]) gone.push_back(targets[i]);
      }
      if (auto r = payloads.remove_batch(gone); !r) return helvo_fail(r.error());
      if (auto r = remove_text(gone); !r) return r;
      forget_payload_entries();
      column_store->delete_points(gone);
      columns_guard.done();
      count = payloads.ids().size();
    }
    config_file->update([&](CollectionConfig& c) { c.point_count = count; });
  } else {
    std::uint64_t count = 0;
    {
      auto vector_lock = vector_storage->lock_unique();
      auto payload_lock = payload_storage->lock_unique();
      auto sq8_lock = sq8_codes->lock_unique();
      auto binary_lock = binary_codes->lock_unique();
      auto pq_lock = pq_codes->lock_unique();
      auto label_lock = label_index->lock_unique();
      MmapStorage& vectors = *vector_storage->get();
      LogPayloadStorage& payloads = *payload_storage->get();
      CollectionColumns::WriteGuard columns_guard(*column_store);
      // The targets still stored now that the stores are held; by their ids, without reading
      // the payloads a second time.
      std::unordered_set<std::uint64_t> still;
      for (std::uint64_t id : vectors.ids()) still.insert(id);
      for (std::uint64_t id : payloads.ids()) still.insert(id);
      std::vector<std::uint64_t> gone;
      for (std::uint64_t id : targets) {
        if (still.contains(id)) gone.push_back(id);
      }
      if (auto r = vectors.remove_batch(gone); !r) return helvo_fail(r.error());
      if (auto r = payloads.remove_batch(gone); !r) return helvo_fail(r.error());
      std::uint64_t unindexed = 0;
      index->read([&](const std::unique_ptr<HnswIndex>& i) {
        for (std::uint64_t id : gone) unindexed += i->remove(id) ? 1 : 0;
      });
      // A removal changes the index as an insert does: a clean close saves it.
      index_changes->fetch_add(unindexed);
      for (std::uint64_t id : gone) {
        sq8_codes->get().erase(id);
        binary_codes->get().erase(id);
        pq_codes->get().erase(id);
      }
      if (auto r = remove_text(gone); !r) return r;
      forget_payload_entries();
      column_store->delete_points(gone);
      columns_guard.done();
      count = vectors.len();
    }
    config_file->update([&](CollectionConfig& c) { c.point_count = count; });
    auto sparse = sparse_indexes->read([&](const auto& map) -> HelvoResult<void> {
      for (const auto& [name, index] : map) {
        auto wal = sparse_wal_path(path, name);
        if (!wal) return helvo_fail(wal.error());
        if (auto r = index->remove_points_logged(*wal, ids); !r) return r;
      }
      return {};
    });
    if (!sparse) return sparse;
    // Only stored points can wait for the index.
    pending_buffer->remove(targets);
    if (deferred_indexer) deferred_indexer->remove_points(targets);
  }

  std::vector<const JsonValue*> removed;
  removed.reserve(old.size());
  for (const auto& p : old) removed.push_back(pointer_to(p));
  stats_file->update_histograms(removed, {});

  if (graph && !ids.empty() && graph->edges().edge_count() > 0) {
    bool cascaded = false;
    for (std::uint64_t id : ids) {
      if (graph->edges().in_degree(id) + graph->edges().out_degree(id) == 0) continue;
      if (auto r = graph->remove_node_edges(id); !r) return r;
      cascaded = true;
    }
    if (cascaded) write_version->fetch_add(1);
  }
  stats_cache->clear();
  write_version->fetch_add(1);
  return {};
}

HelvoResult<std::vector<SearchResult>> Collection::sparse_search(
    const SparseVector& query, std::size_t k, std::string_view index_name) const {
  std::vector<ScoredPoint> hits;
  const bool found = sparse_indexes->read([&](const auto& map) {
    const auto it = map.find(std::string(index_name));
    if (it == map.end()) return false;
    for (const auto& h : helvodb::sparse_search(*it->second, query, k)) {
      hits.push_back({h.point_id, h.score});
    }
    return true;
  });
  if (!found) {
    return helvo_fail(herr::Config{"Sparse index '" +
                                   std::string(index_name.empty() ? "<default>" : index_name) +
                                   "' not found"});
  }
  auto vector_lock = vector_storage->lock_shared();
  auto payload_lock = payload_storage->lock_shared();
  auto results = materialize_all_hits(hits, *vector_storage->get(), *payload_storage->get());
  if (results.size() > k) results.resize(k);
  return results;
}

}  // namespace helvodb
