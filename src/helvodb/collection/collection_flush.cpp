// FLUSH: makes every acknowledged change durable in the files that replace the logs. Each file
// replaced whole is written beside its target, synced and renamed over it; a log is emptied only
// once the file holding its changes is durable, under the log's own mutex from the copy of its
// structure to the truncation, so no change acknowledged meanwhile falls between the two.

#include <string>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/core/log.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {

namespace {

constexpr std::uint64_t kIndexSaveThreshold = 10000;

}  // namespace

HelvoResult<void> save_property_index_sidecar(const std::filesystem::path& path,
                                              const PropertyIndex& index) {
  if (auto r = atomic_write_file(path, encode_property_index(index)); !r) {
    return helvo_fail(HelvoError::io(r.error()));
  }
  return {};
}

HelvoResult<void> save_range_index_sidecar(const std::filesystem::path& path,
                                           const RangeIndex& index) {
  if (auto r = save_range_index(path, index); !r) return helvo_fail(HelvoError::io(r.error()));
  return {};
}

void Collection::drain_deferred_indexer() { link_pending_vectors(); }

void Collection::flush_deferred_indexer() {
  if (!deferred_indexer) return;
  // Linked from a copy and dropped after, under the gate, as a merge does.
  auto merging = deferred_indexer->lock_merges();
  const std::vector<PendingEntry> entries = deferred_indexer->buffer()->entries();
  index_buffered_vectors(entries);
  std::unique_lock gate(*unindexed_gate);
  deferred_indexer->drop_linked(entries, BufferState::idle);
}

HelvoResult<void> Collection::drain_async_index_builder() {
  if (!async_index_builder) return {};
  std::size_t drained = 0;
  {
    auto lock = index->lock_shared();
    drained = async_index_builder->flush_sync(*index->get());
  }
  index_changes->fetch_add(drained);
  if (drained > 0) {
    log_debug("flush: drained " + std::to_string(drained) + " vectors from async index builder");
  }
  return {};
}

HelvoResult<void> Collection::persist_graph_sidecars() {
  if (auto r = property_index->read([&](const PropertyIndex& p) {
        return save_property_index_sidecar(path / "property_index.bin", p);
      });
      !r) {
    return r;
  }
  if (auto r = range_index->read([&](const RangeIndex& p) {
        return save_range_index_sidecar(path / "range_index.bin", p);
      });
      !r) {
    return r;
  }
  // The edge checkpoint and the emptied "edges.wal", under the log's mutex throughout; a store
  // without edges and without a checkpoint writes nothing.
  return graph->save();
}

HelvoResult<void> Collection::flush_config_and_stores() {
  if (auto live = check_writable(); !live) return live;
  if (auto r = save_config(); !r) return r;
  {
    auto lock = vector_storage->lock_unique();
    if (auto r = vector_storage->get()->flush(); !r) return helvo_fail(HelvoError::io(r.error()));
  }
  auto lock = payload_storage->lock_unique();
  if (auto r = payload_storage->get()->flush(); !r) return helvo_fail(HelvoError::io(r.error()));
  return {};
}

HelvoResult<void> Collection::save_index_on_close() {
  if (deleted->load() || is_read_only() || config().metadata_only) return {};
  drain_deferred_indexer();
  flush_deferred_indexer();
  if (auto r = drain_async_index_builder(); !r) return r;
  const std::uint64_t changes = index_changes->load();
  if (changes == 0) return {};
  auto lock = index->lock_shared();
  if (!index->get()) return {};
  if (auto r = index->get()->save(path); !r) return helvo_fail(HelvoError::io(r.error()));
  index_changes->fetch_sub(changes);
  return {};
}

HelvoResult<void> Collection::flush() {
  if (auto r = flush_config_and_stores(); !r) return r;
  drain_deferred_indexer();
  flush_deferred_indexer();
  if (auto r = drain_async_index_builder(); !r) {
    log_warn("flush: async index builder drain failed: " + r.error().message());
    return r;
  }
  if (const std::uint64_t changes = index_changes->load(); changes > kIndexSaveThreshold) {
    auto lock = index->lock_shared();
    if (auto r = index->get()->save(path); !r) return helvo_fail(HelvoError::io(r.error()));
    // Inserts that ran beside the save stay counted for the next one.
    index_changes->fetch_sub(changes);
  }
  if (auto r = persist_graph_sidecars(); !r) return r;
  return save_sparse_indexes();
}

}  // namespace helvodb
