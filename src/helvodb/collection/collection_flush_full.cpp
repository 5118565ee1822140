// The full flush of a collection: every structure held in memory written to its file, in a fixed
// order, each under its own lock. Logs are emptied only by the save that covers them, holding
// the log's mutex from the copy of its structure to the truncation, so a change acknowledged
// meanwhile either is in the file or stays in the log.

#include <future>

#include "helvodb/collection/collection.h"
#include "helvodb/core/log.h"
#include "helvodb/index/hnsw/rabitq_backend.h"
#include "helvodb/index/quantization/opq.h"
#include "helvodb/index/quantization/rabitq.h"
#include "helvodb/storage/frame_log.h"

namespace helvodb {
void Collection::index_buffered_vectors(std::span<const PendingEntry> entries) {
  if (entries.empty()) return;
  std::vector<BatchEntry> batch;
  batch.reserve(entries.size());
  // Checked as stored and inserted under one hold of the store's lock (taken before the index's,
  // as on the delete path): a deletion between the two would find nothing to take out of the
  // index and leave the deleted point in it.
  auto lock = vector_storage->lock_shared();
  const MmapStorage& store = *vector_storage->get();
  for (const PendingEntry& e : entries) {
    auto stored = store.retrieve(e.id);
    if (stored && *stored) batch.push_back({e.id, e.vector});
  }
  if (batch.empty()) return;
  const std::size_t inserted = index->read([&](const std::unique_ptr<HnswIndex>& idx) {
    return idx ? idx->insert_batch_parallel(batch) : std::size_t{0};
  });
  index_changes->fetch_add(inserted);
}

HelvoResult<void> Collection::save_quantizer_files() const {
  auto lock = pq_quantizer->lock_shared();
  const std::optional<ProductQuantizer>& pq = pq_quantizer->get();
  if (!pq) return {};
  if (auto r = pq->save(path); !r) return r;
  if (pq->rotation()) return save_opq_rotation(*pq, path);
  return {};
}

HelvoResult<void> Collection::save_rabitq_file() const {
  std::shared_ptr<const RaBitQIndex> quantizer =
      index->read([](const std::unique_ptr<HnswIndex>& idx) -> std::shared_ptr<const RaBitQIndex> {
        if (!idx || idx->rabitq_backend() == nullptr) return nullptr;
        return idx->rabitq_backend()->quantizer();
      });
  if (!quantizer) return {};
  return quantizer->save(path);
}

HelvoResult<void> Collection::save_sparse_indexes() const {
  auto lock = sparse_indexes->lock_shared();
  for (const auto& [name, sparse] : sparse_indexes->get()) {
    if (auto r = sparse->save(path, sparse_index_base_name(name)); !r) return r;
  }
  return {};
}

HelvoResult<void> Collection::flush_full() {
  if (auto r = flush_config_and_stores(); !r) return r;
  flush_deferred_indexer();
  drain_deferred_indexer();
  if (auto r = drain_async_index_builder(); !r) return r;
  {
    // The vector index saves on a thread of its own while this one encodes the text index's
    // snapshot into a synced temporary: the one is mostly writes and syncs, the other CPU work.
    // The snapshot is put in place only in its own turn, after the quantizer, graph and sparse
    // files, so a failure of any earlier step leaves "bm25.snapshot" and "bm25.wal" as they
    // were. The text log's mutex is held meanwhile; nothing here waits for a lock that a writer
    // holds while it waits for that mutex, and it is released before the vector store is locked.
    auto index_saved = std::async(std::launch::async, [this] {
      return index->read([&](const std::unique_ptr<HnswIndex>& idx) -> IoResult<void> {
        if (!idx) return {};
        return idx->save(path);
      });
    });
    auto text_lock = bm25->lock_shared();
    HelvoResult<Bm25Index::PendingSnapshot> text =
        bm25->get() ? bm25->get()->begin_snapshot(path)
                    : HelvoResult<Bm25Index::PendingSnapshot>(Bm25Index::PendingSnapshot());
    const auto saved = index_saved.get();
    if (!saved) return helvo_fail(HelvoError::io(saved.error()));
    index_changes->store(0);
    if (auto r = save_quantizer_files(); !r) return r;
    if (auto r = save_rabitq_file(); !r) return r;
    if (auto r = persist_graph_sidecars(); !r) return r;
    if (auto r = save_sparse_indexes(); !r) return r;
    if (!text) return helvo_fail(text.error());
    if (auto r = text->install(); !r) return r;
  }
  {
    // Exclusive: the offset index goes through one fixed temporary name.
    auto lock = vector_storage->lock_unique();
    if (auto r = vector_storage->get()->write_index_file(); !r) {
      return helvo_fail(HelvoError::io(r.error()));
    }
  }
  return {};
}

}  // namespace helvodb
