// Many rows into the graph at once: the one-by-one path for small batches and the wave path.

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include "helvodb/core/log.h"
#include "helvodb/index/hnsw/hnsw_index.h"
#include "helvodb/index/hnsw/rabitq_backend.h"
#include "helvodb/index/parallel.h"

namespace helvodb {

InsertSchedule InsertSchedule::for_batch(std::size_t linked, std::size_t /*max_connections*/,
                                         std::size_t ef_construction) {
  // Every node is linked at the configured width: a narrower one for the middle of a batch
  // lowered recall at equal search width.
  return {ef_construction, ef_construction, ef_construction, linked, linked};
}

std::size_t InsertSchedule::ef_at(std::size_t position) const {
  if (position < first_end) return ef_first;
  if (position < middle_end) return ef_middle;
  return ef_last;
}

std::size_t wave_base_size(std::size_t linked) {
  return std::min(std::max<std::size_t>(1000, linked / 50), kMaxWaveSize);
}

HelvoResult<std::vector<std::size_t>> NativeHnsw::parallel_insert(
    std::span<const std::span<const float>> vectors) {
  std::vector<std::size_t> nodes;
  nodes.reserve(vectors.size());
  if (vectors.size() < kMinWaveBatch) {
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
    for (std::size_t i = 0; i < n; ++i) {
      if (auto stored = vectors_->set(first_row + i, vectors[i]); !stored) {
        return helvo_fail(stored.error());
      }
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
    while (layers_.size() <= highest) layers_.emplace_back();
    for (Layer& layer : layers_) {
      if (layer.size() < total) layer.resize(total);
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
    skip = 1;
  }
  const std::size_t linked = n - skip;
  const InsertSchedule schedule =
      InsertSchedule::for_batch(linked, max_connections_, ef_construction_);
  const std::size_t base = wave_base_size(linked);
  std::size_t done = 0;
  while (done < linked) {
    const std::size_t wave = std::min(base, linked - done);
    const std::size_t entry = entry_point_.load(std::memory_order_acquire);
    index_parallel_for(wave, 4, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        const std::size_t position = done + j;
        const std::size_t i = skip + position;
        const std::size_t level = levels[i];
        std::size_t start = entry;
        for (std::size_t layer = max_layer(); layer > level; --layer) {
          start = greedy_search_layer(start, layer, vectors[i]);
        }
        // Without a stall limit: like the query-time search, it would end the candidate search
        // between clusters and leave them without links across.
        link_node(first_row + i, vectors[i], level, start, schedule.ef_at(position), 0);
      }
    });
    relink_orphans(first_row + skip + done, first_row + skip + done + wave);
    // The wave's highest node (the later one on ties) may lift the entry point.
    std::size_t top = skip + done;
    for (std::size_t i = skip + done; i < skip + done + wave; ++i) {
      if (levels[i] >= levels[top]) top = i;
    }
    raise_entry(first_row + top, levels[top]);
    count_.fetch_add(wave, std::memory_order_acq_rel);
    done += wave;
  }
  if (skip == 1) count_.fetch_add(1, std::memory_order_acq_rel);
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
