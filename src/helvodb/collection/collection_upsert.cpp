// Point upsert: the size guards, the two stores written in parallel, the quantized codes, the
// per-entry upkeep of the secondary, text and label indexes, the vector index, the sparse
// indexes and the bookkeeping after a batch.
//
// Durability: an upsert answers once the vector log, the payload log and the text log hold the
// batch durably (one sync each per batch); every other structure is derived and rebuilt or
// repaired by the next open.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "helvodb/collection/collection.h"
#include "helvodb/collection/payload_guard.h"
#include "helvodb/core/log.h"
#include "helvodb/index/parallel.h"
#include "helvodb/index/quantization/scalar_codes.h"

namespace helvodb {
namespace {

const JsonValue* payload_of(const Point& p) { return p.payload ? &*p.payload : nullptr; }
const JsonValue* payload_pointer(const std::optional<JsonValue>& v) { return v ? &*v : nullptr; }

bool has_labels_member(const JsonValue* payload) {
  return payload != nullptr && payload->is_object() && payload->as_object().find("_labels");
}

bool has_sparse(const Point& p) { return p.sparse_vectors && !p.sparse_vectors->empty(); }

// Position of the last entry of every id.
std::unordered_map<std::uint64_t, std::size_t> last_positions(const std::vector<Point>& points) {
  std::unordered_map<std::uint64_t, std::size_t> last;
  last.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) last[points[i].id] = i;
  return last;
}

// Sub-vector count of the first training: the largest of 8, 4, 2 dividing the dimension, else 1.
std::size_t training_subspaces(std::size_t dimension) {
  for (std::size_t m : {8u, 4u, 2u}) {
    if (dimension % m == 0) return m;
  }
  return 1;
}

constexpr std::size_t kPqTrainingVectors = 128;

}  // namespace

HelvoResult<void> Collection::check_upsert_limits(const std::vector<Point>& points) const {
  if (auto live = check_writable(); !live) return live;
  const CollectionLimits caps = limits->read([](const CollectionLimits& l) { return l; });
  const std::uint64_t stored = point_count();
  const std::uint64_t total = stored > std::numeric_limits<std::uint64_t>::max() - points.size()
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : stored + points.size();
  if (total > caps.max_vectors_per_collection) {
    return helvo_fail(
        herr::GuardRail{"upsert would raise collection size to " + std::to_string(total) +
                        ", exceeding max_vectors_per_collection cap of " +
                        std::to_string(caps.max_vectors_per_collection) +
                        "; raise `limits.max_vectors_per_collection` in HelvoConfig"});
  }
  for (const Point& p : points) {
    if (!p.payload) continue;
    if (auto r = check_payload_size(p.id, *p.payload, caps.max_payload_size); !r) return r;
  }
  return {};
}

HelvoResult<void> Collection::validate_upsert_dimensions(const std::vector<Point>& points,
                                                         std::uint64_t dimension) const {
  if (auto r = check_upsert_limits(points); !r) return r;
  for (const Point& p : points) {
    if (p.vector.size() != dimension) {
      return helvo_fail(herr::DimensionMismatch{dimension, p.vector.size()});
    }
    // A component past the f32 range (or NaN) would be stored and read back as null, and no
    // distance to it means anything.
    for (std::size_t i = 0; i < p.vector.size(); ++i) {
      if (!std::isfinite(p.vector[i])) {
        return helvo_fail(herr::InvalidVector{
            "point " + std::to_string(p.id) + ": component " + std::to_string(i) + " is " +
            (std::isnan(p.vector[i]) ? "NaN" : "not finite as a 32-bit float")});
      }
    }
  }
  return {};
}

std::vector<std::optional<JsonValue>> Collection::previous_payloads(
    const std::vector<Point>& points, const LogPayloadStorage& payloads) {
  std::vector<std::optional<JsonValue>> old(points.size());
  std::unordered_map<std::uint64_t, bool> seen;
  seen.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!seen.emplace(points[i].id, true).second) continue;
    if (auto stored = payloads.retrieve(points[i].id); stored && *stored) {
      old[i] = std::move(**stored);
    }
  }
  return old;
}

HelvoResult<void> Collection::settle_deletions() {
  // A crash must not pair a vector stored again with its deleted payload, nor a payload stored
  // again with its deleted text document.
  auto text = bm25->read(
      [&](const std::unique_ptr<Bm25Index>& b) { return b->sync_unsynced_frames(path); });
  if (!text) return text;
  auto lock = payload_storage->lock_unique();
  LogPayloadStorage& store = *payload_storage->get();
  if (!store.has_unsynced()) return {};
  if (auto r = store.flush(); !r) return helvo_fail(HelvoError::io(r.error()));
  return {};
}

HelvoResult<void> Collection::upsert(std::vector<Point> points) {
  link_pending_vectors();
  const CollectionConfig c = config();
  if (c.metadata_only) {
    for (const Point& p : points) {
      if (!p.vector.empty()) return helvo_fail(herr::VectorNotAllowed{c.name});
    }
    return upsert_metadata(points);
  }
  if (auto r = validate_upsert_dimensions(points, c.dimension); !r) return r;
  auto work = upsert_vectors(points, c.storage_mode);
  if (!work) return helvo_fail(work.error());
  if (auto r = upsert_sparse_vectors(work->sparse); !r) return r;
  observe_upsert_histograms(points, work->old_payloads);
  after_points_written();
  return {};
}

HelvoResult<Collection::UpsertWork> Collection::upsert_vectors(const std::vector<Point>& points,
                                                               StorageMode mode) {
  UpsertWork work;
  if (auto r = settle_deletions(); !r) return helvo_fail(r.error());
  {
    auto lock = payload_storage->lock_unique();
    work.old_payloads = previous_payloads(points, *payload_storage->get());
  }
  const auto last = last_positions(points);
  const auto is_last = [&](std::size_t i) { return last.at(points[i].id) == i; };

  // The two stores, each with one durable write-out for the whole batch, side by side.
  HelvoResult<void> payload_result, vector_result;
  const auto write_payloads = [&]() -> HelvoResult<void> {
    auto lock = payload_storage->lock_unique();
    LogPayloadStorage& store = *payload_storage->get();
    CollectionColumns::WriteGuard columns_guard(*column_store);
    std::vector<std::pair<std::uint64_t, JsonValue>> items;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (is_last(i) && points[i].payload) items.emplace_back(points[i].id, *points[i].payload);
    }
    if (auto r = store.store_batch(items, false); !r) return helvo_fail(r.error());
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!is_last(i) || points[i].payload) continue;
      if (auto r = store.remove(points[i].id); !r) return helvo_fail(r.error());
    }
    if (auto r = store.flush(); !r) return helvo_fail(r.error());
    keep_columns_current(points);
    columns_guard.done();
    return {};
  };
  const auto write_vectors = [&]() -> HelvoResult<void> {
    std::uint64_t count = 0;
    {
      auto lock = vector_storage->lock_unique();
      MmapStorage& store = *vector_storage->get();
      std::vector<VectorItem> items;
      items.reserve(last.size());
      for (std::size_t i = 0; i < points.size(); ++i) {
        if (is_last(i)) items.emplace_back(points[i].id, points[i].vector);
      }
      if (auto r = store.store_batch(items); !r) return helvo_fail(r.error());
      if (auto r = store.flush(); !r) return helvo_fail(r.error());
      count = store.len();
    }
    config_file->update([&](CollectionConfig& c) { c.point_count = count; });
    return {};
  };
  index_parallel_for(2, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t task = begin; task < end; ++task) {
      if (task == 0) {
        payload_result = write_payloads();
      } else {
        vector_result = write_vectors();
      }
    }
  });
  if (!payload_result) return helvo_fail(payload_result.error());
  if (!vector_result) return helvo_fail(vector_result.error());

  // Codes that need no training, computed in parallel, inserted in batch order.
  if (mode == StorageMode::SQ8 || mode == StorageMode::Binary) {
    std::vector<std::vector<std::uint8_t>> codes(points.size());
    index_parallel_for(points.size(), 64, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        codes[i] = mode == StorageMode::SQ8 ? sq8_quantize(points[i].vector).codes
                                            : binary_sign_bits(points[i].vector);
      }
    });
    auto& map = mode == StorageMode::SQ8 ? sq8_codes : binary_codes;
    map->write([&](auto& m) {
      for (std::size_t i = 0; i < points.size(); ++i) m[points[i].id] = std::move(codes[i]);
    });
  }

  const bool any_payload =
      std::ranges::any_of(points, [](const Point& p) { return p.payload.has_value(); });
  const bool any_sparse = std::ranges::any_of(points, has_sparse);
  const bool text_empty =
      bm25->read([](const std::unique_ptr<Bm25Index>& b) { return b->document_count() == 0; });
  const bool labels_empty =
      label_index->read([](const LabelIndex& l) { return l.label_count() == 0; });
  const bool fast = (mode == StorageMode::Full || mode == StorageMode::RaBitQ) &&
                    secondary_indexes->empty() && !any_payload && text_empty && labels_empty &&
                    !any_sparse;
  if (!fast) {
    struct LabelRecord {
      const JsonValue* old;
      std::uint64_t id;
      const JsonValue* now;
    };
    std::vector<LabelRecord> label_records;
    const bool keep_labels =
        std::ranges::any_of(points,
                            [](const Point& p) { return has_labels_member(payload_of(p)); }) ||
        std::ranges::any_of(work.old_payloads, [](const std::optional<JsonValue>& v) {
          return has_labels_member(payload_pointer(v));
        });
    const bool skip_text = text_empty && !any_payload;
    std::vector<std::pair<std::uint64_t, const JsonValue*>> texts;
    // The payload the latest entry of each id wrote in this batch (null: none).
    std::unordered_map<std::uint64_t, const JsonValue*> written;
    std::unique_lock<std::shared_mutex> pq_codes_lock;
    if (mode == StorageMode::ProductQuantization) pq_codes_lock = pq_codes->lock_unique();
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Point& e = points[i];
      const auto w = written.find(e.id);
      const JsonValue* old = w != written.end() ? w->second : payload_pointer(work.old_payloads[i]);
      if (mode == StorageMode::ProductQuantization) {
        pq_quantizer->write([&](std::optional<ProductQuantizer>& quantizer) {
          auto& codes = pq_codes->get();
          if (quantizer) {
            if (auto code = quantizer->encode(e.vector)) codes[e.id] = std::move(*code);
            return;
          }
          auto drained = pq_training_buffer->write([&](auto& buffer) {
            buffer.emplace_back(e.id, e.vector);
            std::vector<std::pair<std::uint64_t, std::vector<float>>> taken;
            if (buffer.size() >= kPqTrainingVectors) taken.swap(buffer);
            return taken;
          });
          if (drained.empty()) return;
          std::vector<std::vector<float>> vectors;
          vectors.reserve(drained.size());
          for (const auto& [id, v] : drained) vectors.push_back(v);
          const std::size_t k = std::clamp<std::size_t>(drained.size(), 2, 256);
          auto trained = ProductQuantizer::train(vectors, training_subspaces(e.vector.size()), k);
          if (!trained) return;  // the next attempt comes after 128 further vectors
          // A codebook that did not reach the disk is not installed: codes of it would outlive
          // no restart. Its vectors go back to the buffer and the next vector tries again.
          if (auto saved = trained->save(path); !saved) {
            log_warn("codebook.pq not written (" + saved.error().message() +
                     "); the product quantiser is trained again with the next vector");
            pq_training_buffer->write([&](auto& buffer) {
              buffer.insert(buffer.begin(), drained.begin(), drained.end());
            });
            return;
          }
          quantizer = std::move(*trained);
          for (const auto& [id, v] : drained) {
            if (auto code = quantizer->encode(v)) codes[id] = std::move(*code);
          }
          if (auto code = quantizer->encode(e.vector)) codes[e.id] = std::move(*code);
        });
      }
      secondary_indexes->update(e.id, old, payload_of(e));
      if (!skip_text) texts.emplace_back(e.id, payload_of(e));
      if (has_sparse(e)) work.sparse.emplace_back(e.id, *e.sparse_vectors);
      if (keep_labels) label_records.push_back({old, e.id, payload_of(e)});
      written[e.id] = payload_of(e);
    }
    if (pq_codes_lock.owns_lock()) pq_codes_lock.unlock();
    if (!texts.empty()) {
      auto r = bm25->read(
          [&](const std::unique_ptr<Bm25Index>& b) { return b->index_points_text(path, texts); });
      if (!r) return helvo_fail(r.error());
    }
    if (!label_records.empty()) {
      label_index->write([&](LabelIndex& labels) {
        for (const LabelRecord& r : label_records) {
          if (r.old != nullptr) labels.remove(r.id, *r.old);
          if (r.now != nullptr) labels.insert(r.id, *r.now);
          replace_node_index_entries(r.id, r.old, r.now);
        }
      });
    }
  }

  std::vector<BatchEntry> batch;
  batch.reserve(points.size());
  for (const Point& p : points) batch.push_back({p.id, p.vector});
  index_batch(batch);
  return work;
}

std::size_t Collection::index_batch(std::span<const BatchEntry> batch) {
  std::size_t inserted = 0;
  if (deferred_indexer) {
    auto merging = deferred_indexer->lock_merges();
    std::vector<PendingEntry> linked;
    {
      // A merge checks that each buffered point is still stored: the vector store's lock comes
      // before the index's, as on the delete path.
      auto storage_lock = vector_storage->lock_shared();
      const MmapStorage& store = *vector_storage->get();
      auto index_lock = index->lock_shared();
      inserted = index_batch_deferred(
          *deferred_indexer, *index->get(), batch,
          [&store](std::uint64_t id) {
            auto v = store.retrieve(id);
            return v.has_value() && v->has_value();
          },
          &linked);
    }
    // After the graph insert and outside the index lock, which searches take inside the gate.
    if (!linked.empty()) {
      std::unique_lock gate(*unindexed_gate);
      deferred_indexer->drop_linked(linked, BufferState::buffering);
    }
  } else {
    {
      auto index_lock = index->lock_shared();
      inserted = index->get()->insert_batch_parallel(batch);
    }
    // The vectors were stored under the store's lock, which was let go before this insert: a
    // deletion in between took its points out of the store and an index that did not hold them
    // yet. They are looked for once inserted, under the store's lock (store, then index, as a
    // deletion takes them): a deletion comes wholly before this look (its points are taken out
    // here) or after it (it takes them out itself). No lock is held across the insert, so the
    // next batch's store write does not wait for this one's graph work.
    auto storage_lock = vector_storage->lock_shared();
    const MmapStorage& store = *vector_storage->get();
    std::vector<std::uint64_t> deleted;
    for (const BatchEntry& e : batch) {
      if (!store.index().get(e.id)) deleted.push_back(e.id);
    }
    if (!deleted.empty()) {
      index->read([&](const std::unique_ptr<HnswIndex>& i) { (void)i->remove_batch(deleted); });
    }
  }
  index_changes->fetch_add(batch.size());
  return inserted;
}

HelvoResult<void> Collection::upsert_sparse_vectors(const SparseList& sparse) {
  if (sparse.empty()) return {};
  std::map<std::string, std::vector<std::pair<std::uint64_t, SparseVector>>> by_index;
  for (const auto& [id, vectors] : sparse) {
    for (const auto& [name, vector] : vectors) by_index[name].emplace_back(id, vector);
  }
  for (const auto& [name, entries] : by_index) {
    auto wal = sparse_wal_path(path, name);
    if (!wal) return helvo_fail(wal.error());
    sparse_indexes->write([&](auto& map) {
      if (!map.contains(name)) map.emplace(name, std::make_unique<SparseIndex>());
    });
    auto r = sparse_indexes->read(
        [&](const auto& map) { return map.at(name)->upsert_logged(*wal, entries); });
    if (!r) return r;
  }
  return {};
}

void Collection::observe_upsert_histograms(
    const std::vector<Point>& points,
    const std::vector<std::optional<JsonValue>>& old_payloads) const {
  const auto last = last_positions(points);
  std::vector<const JsonValue*> added(points.size(), nullptr);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (last.at(points[i].id) == i) added[i] = payload_of(points[i]);
  }
  std::vector<const JsonValue*> removed;
  removed.reserve(old_payloads.size());
  for (const auto& old : old_payloads) removed.push_back(payload_pointer(old));
  stats_file->update_histograms(removed, added);
}

void Collection::keep_columns_current(const std::vector<Point>& points) const {
  std::vector<std::pair<std::uint64_t, const JsonValue*>> written;
  written.reserve(points.size());
  for (const Point& p : points) written.emplace_back(p.id, payload_of(p));
  column_store->upsert_points(written);
}

void Collection::after_points_written() {
  helvodb::after_points_written(*stats_cache, *write_version);
}

HelvoResult<void> Collection::upsert_metadata(const std::vector<Point>& points) {
  if (auto r = check_upsert_limits(points); !r) return r;
  if (auto r = settle_deletions(); !r) return r;
  std::vector<std::optional<JsonValue>> old;
  std::uint64_t count = 0;
  {
    auto payload_lock = payload_storage->lock_unique();
    LogPayloadStorage& store = *payload_storage->get();
    CollectionColumns::WriteGuard columns_guard(*column_store);
    {
      auto label_lock = label_index->lock_unique();
      old = previous_payloads(points, store);
      if (auto r = store_payloads_and_reindex(points, store, label_index->get()); !r) return r;
    }
    count = store.ids().size();
    if (auto r = store.flush(); !r) return helvo_fail(r.error());
    keep_columns_current(points);
    columns_guard.done();
  }
  config_file->update([&](CollectionConfig& c) { c.point_count = count; });
  observe_upsert_histograms(points, old);
  after_points_written();
  return {};
}

HelvoResult<void> Collection::store_payloads_and_reindex(const std::vector<Point>& points,
                                                         LogPayloadStorage& payloads,
                                                         LabelIndex& labels) {
  std::vector<std::pair<std::uint64_t, const JsonValue*>> texts;
  texts.reserve(points.size());
  for (const Point& e : points) {
    std::optional<JsonValue> old;
    if (auto stored = payloads.retrieve(e.id); stored && *stored) old = std::move(**stored);
    // Written out at once; the caller's flush makes the batch durable with one sync.
    auto r = e.payload ? payloads.store_batch({{e.id, *e.payload}}, false) : payloads.remove(e.id);
    if (!r) return helvo_fail(r.error());
    texts.emplace_back(e.id, payload_of(e));
    secondary_indexes->update(e.id, payload_pointer(old), payload_of(e));
    if (old) labels.remove(e.id, *old);
    if (e.payload) labels.insert(e.id, *e.payload);
    replace_node_index_entries(e.id, payload_pointer(old), payload_of(e));
  }
  return bm25->read(
      [&](const std::unique_ptr<Bm25Index>& b) { return b->index_points_text(path, texts); });
}

}  // namespace helvodb
