// Many rows into the graph at once: the one-by-one path for small batches and the parallel path.

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>

#include "helvodb/core/log.h"
#include "helvodb/index/hnsw/hnsw_index.h"
#include "helvodb/index/hnsw/rabitq_backend.h"
#include "helvodb/index/parallel.h"

namespace helvodb {

void NativeHnsw::link_batch_row(std::size_t node, std::span<const float> vector,
                                std::size_t level) {
  // A row that rises above the top layer is linked alone, so that two rows never both become
  // the entry point with no links between them on the layers they open.
  std::unique_lock<std::mutex> rising(raise_lock_, std::defer_lock);
  if (level > max_layer()) rising.lock();
  std::size_t start = entry_point();
  for (std::size_t layer = max_layer(); layer > level; --layer) {
    start = greedy_search_layer(start, layer, vector);
  }
  // Without a stall limit: like the query-time search, it would end the candidate search between
  // clusters and leave them without links across.
  link_node(node, vector, level, start, ef_construction_, 0);
  raise_entry(node, level);
  count_.fetch_add(1, std::memory_order_acq_rel);
}

HelvoResult<std::vector<std::size_t>> NativeHnsw::parallel_insert(
    std::span<const std::span<const float>> vectors) {
  std::vector<std::size_t> nodes;
  nodes.reserve(vectors.size());
  if (vectors.size() < kMinParallelBatch) {
    for (std::span<const float> v : vectors) {
      auto node = insert(v);
      if (!node) return helvo_fail(node.error());
      nodes.push_back(*node);
    }
    return nodes;
  }

  const std::size_t n = vectors.size();
  std::size_t first_row = 0;
  {
    std::unique_lock lock(vectors_lock_);
    const std::size_t dimension = vectors_ ? vectors_->dimension() : vectors.front().size();
    // Every check comes before the first row is written, so a refused batch changes nothing.
    for (std::span<const float> v : vectors) {
      if (v.size() != dimension) return helvo_fail(herr::DimensionMismatch{dimension, v.size()});
    }
    if (!vectors_) {
      auto created = ContiguousVectors::create(dimension, n);
      if (!created) return helvo_fail(created.error());
      vectors_ = std::move(*created);
      engine_ = DistanceEngine::create(engine_.metric, dimension);
    }
    first_row = vectors_->count();
    if (first_row > std::numeric_limits<std::size_t>::max() - n) {
      return helvo_fail(herr::AllocationFailed{"push_batch: count " + std::to_string(first_row) +
                                               " + " + std::to_string(n) + " overflows usize"});
    }
    if (first_row + n > kMaxNodes) return helvo_fail(too_many_nodes(first_row, n));
    if (auto grown = vectors_->ensure_capacity(first_row + n); !grown) {
      return helvo_fail(grown.error());
    }
    if (auto stored = vectors_->set_rows(first_row, vectors); !stored) {
      return helvo_fail(stored.error());
    }
  }

  std::vector<std::size_t> levels(n);
  std::size_t highest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    levels[i] = draw_level();
    highest = std::max(highest, levels[i]);
  }
  const std::size_t total = first_row + n;
  {
    std::unique_lock lock(layers_lock_);
    while (layers_.size() <= highest) layers_.push_back(make_layer(layers_.size()));
    for (Layer& layer : layers_) {
      if (layer.size() < total) layer.resize(total);
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t l = 1; l <= levels[i]; ++l) layers_[l].add(first_row + i);
    }
    cover_level0(total, true);
    if (preallocated_nodes_.load(std::memory_order_acquire) < total) {
      preallocated_nodes_.store(total, std::memory_order_release);
    }
  }

  // Into an empty graph the first row becomes the entry point without links.
  std::size_t skip = 0;
  std::size_t none = kNoNode;
  if (entry_point_.load(std::memory_order_acquire) == kNoNode &&
      entry_point_.compare_exchange_strong(none, first_row)) {
    max_layer_.store(levels[0], std::memory_order_release);
    count_.fetch_add(1, std::memory_order_acq_rel);
    skip = 1;
  }
  // Workers pull the next row from a shared counter until the batch runs out: no barrier, so a
  // worker the system deschedules holds up only the row in its hands. Each row descends from the
  // entry point as it is when the row is taken and is counted once it is linked.
  const std::size_t linked = n - skip;
  std::atomic<std::size_t> next{0};
  index_parallel_for(index_arena_concurrency(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t worker = begin; worker < end; ++worker) {
      for (;;) {
        const std::size_t position = next.fetch_add(1, std::memory_order_relaxed);
        if (position >= linked) break;
        const std::size_t i = skip + position;
        link_batch_row(first_row + i, vectors[i], levels[i]);
      }
    }
  });
  relink_orphans(first_row + skip, first_row + n);
  for (std::size_t i = 0; i < n; ++i) nodes.push_back(first_row + i);
  return nodes;
}

HelvoResult<std::vector<std::size_t>> HnswIndex::insert_rabitq_rows(
    std::span<const std::span<const float>> rows) {
  // One by one: each row is sampled or encoded in node order.
  std::vector<std::size_t> nodes;
  nodes.reserve(rows.size());
  for (const auto& row : rows) {
    auto node = rabitq_->insert(*graph_, row);
    if (!node) return helvo_fail(node.error());
    nodes.push_back(*node);
  }
  return nodes;
}

std::size_t HnswIndex::insert_batch_parallel(std::span<const BatchEntry> batch) {
  if (batch.empty()) return 0;
  for (const BatchEntry& entry : batch) {
    if (entry.vector.size() != dimension_) {
      const HelvoError error = herr::DimensionMismatch{dimension_, entry.vector.size()};
      log_error("insert_batch_parallel: dimension validation failed: " + error.message());
      return 0;
    }
  }
  std::vector<std::uint64_t> ids;
  std::vector<std::span<const float>> rows;
  ids.reserve(batch.size());
  rows.reserve(batch.size());
  for (const BatchEntry& entry : batch) {
    ids.push_back(entry.id);
    rows.push_back(entry.vector);
  }
  const auto registered = mappings_.register_batch(ids);
  HelvoResult<std::vector<std::size_t>> nodes;
  {
    std::shared_lock lock(index_lock_);
    nodes = rabitq_ ? insert_rabitq_rows(rows) : graph_->parallel_insert(rows);
    if (!nodes) {
      log_error("insert_batch_parallel: parallel_insert failed: " + nodes.error().message());
      // Last first, so an id that occurs twice ends at the mapping it had before the batch; an
      // id that meanwhile moved elsewhere is left alone.
      for (std::size_t i = ids.size(); i-- > 0;) {
        if (mappings_.get_index(ids[i]) != registered[i].index) continue;
        mappings_.remove(ids[i]);
        if (registered[i].previous) mappings_.assign(ids[i], *registered[i].previous);
      }
      return 0;
    }
  }
  const std::size_t paired = std::min(nodes->size(), registered.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if ((*nodes)[i] != registered[i].index)
      mappings_.move(ids[i], registered[i].index, (*nodes)[i]);
  }
  // A replaced point's old node (and the first node of an id the batch names twice) no longer
  // answers searches.
  for (const auto& r : registered) {
    if (r.previous) mark_dead(*r.previous);
  }
  return batch.size();
}

}  // namespace helvodb
