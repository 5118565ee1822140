/*
 * Lets callers use their own 64-bit ids for vectors that the graph knows only by node index. An
 * insert registers the id under a fresh index, stores the vector, and corrects the mapping if the
 * row landed elsewhere; a graph search works on nodes and translates its hits to ids at the end,
 * dropping nodes that have none. Removal leaves the graph as it is: the id leaves the maps and the
 * node's bit is set in dead_, which is passed to the searches. A batch removal is prepared under a
 * shared lock and installed under an exclusive one, and a change counter tells whether the
 * preparation still holds. The maps, the dead bits and the index as a whole each have their own
 * lock.
 */
#include "helvodb/index/hnsw/hnsw_index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "helvodb/core/log.h"
#include "helvodb/core/side_threads.h"
#include "helvodb/index/hnsw/rabitq_backend.h"
#include "helvodb/index/parallel.h"

namespace helvodb {
namespace {

// NaN is spelled out by hand because std::to_chars follows printf, which writes it in lower case
// and may add a sign. Other values get the shortest text that reads back the same.
std::string alpha_text(float value) {
  if (std::isnan(value)) return "NaN";
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, end);
}

}  // namespace

// The limit is exclusive: dimension 256 keeps the default values, 257 gets the larger ones.
HnswParams HnswParams::automatic(std::size_t dimension) {
  HnswParams p;
  if (dimension > 256) {
    p.max_connections = 32;
    p.ef_construction = 400;
  }
  return p;
}

HelvoResult<void> HnswParams::validate() const {
  if (max_connections < 2) {
    return helvo_fail(herr::Config{"hnsw M (max_connections) must be at least 2, got " +
                                   std::to_string(max_connections)});
  }
  if (ef_construction < 1) {
    return helvo_fail(herr::Config{"hnsw ef_construction must be at least 1, got " +
                                   std::to_string(ef_construction)});
  }
  return validate_alpha();
}

// Kept apart from validate() because HnswIndex::create calls this check by itself.
HelvoResult<void> HnswParams::validate_alpha() const {
  // NaN compares false with 1.0, so only the finite test catches it.
  if (!std::isfinite(alpha) || alpha < 1.0f) {
    return helvo_fail(herr::Config{"hnsw alpha must be finite and >= 1.0 (VAMANA range), got " +
                                   alpha_text(alpha)});
  }
  return {};
}

IdMappings::IdMappings(std::size_t capacity) {
  id_to_idx_.reserve(capacity);
  idx_to_id_.reserve(capacity);
}

// Gives every id a new index, known or not, and reports the index it had before, if any, so that
// the caller can retire the old node. With the next index at 10, fresh ids 7, 8, 9 get 10, 11, 12.
std::vector<IdMappings::Registration> IdMappings::register_batch(
    std::span<const std::uint64_t> ids) {
  std::vector<Registration> out;
  if (ids.empty()) return out;
  out.reserve(ids.size());
  std::unique_lock lock(lock_);
  // Each change of the maps raises this counter under the exclusive lock; install_removal compares
  // it to learn whether a prepared removal is out of date.
  ++changes_;
  bool any_known = false;
  for (std::uint64_t id : ids) any_known = any_known || id_to_idx_.contains(id);
  // Fresh ids take one consecutive block, so a batch's rows line up with its node indices.
  const std::size_t base = any_known ? 0 : next_index_.fetch_add(ids.size());
  for (std::size_t j = 0; j < ids.size(); ++j) {
    auto it = id_to_idx_.find(ids[j]);
    if (it == id_to_idx_.end()) {
      const std::size_t index = any_known ? next_index_.fetch_add(1) : base + j;
      id_to_idx_.emplace(ids[j], index);
      // The mirror is written only when the reverse map took the entry, so the two keep naming the
      // same id for an index.
      if (idx_to_id_.emplace(index, ids[j]).second) mirror(index, ids[j]);
      out.push_back({std::nullopt, index});
    } else {
      // Also reached by an id that occurs twice in a fresh batch. For {5, 5} with the next index
      // at 10, the block takes 10 and 11, the first 5 gets 10, and the second gets 12 with 10 as
      // its previous index.
      const std::size_t old = it->second;
      const std::size_t index = next_index_.fetch_add(1);
      it->second = index;
      idx_to_id_.erase(old);
      unmirror(old);
      if (idx_to_id_.emplace(index, ids[j]).second) mirror(index, ids[j]);
      out.push_back({old, index});
    }
  }
  return out;
}

// Overwrites both directions without clearing the id's earlier reverse entry, so that entry has to
// be gone already; insert calls remove first for this reason.
void IdMappings::assign(std::uint64_t id, std::size_t index) {
  std::unique_lock lock(lock_);
  ++changes_;
  id_to_idx_[id] = index;
  idx_to_id_[index] = id;
  mirror(index, id);
}

// Points the id at the row that really holds its vector. Say A registered 10 and B 11, but the
// rows landed the other way round: A moves to 11 and takes over B's reverse entry there, then B
// moves to 10.
void IdMappings::move(std::uint64_t id, std::size_t from, std::size_t to) {
  std::unique_lock lock(lock_);
  ++changes_;
  auto drop_reverse = [&](std::size_t index) {
    // The entry is dropped only while it still names this id. In the example of A and B, index 11
    // already belongs to A when B leaves it and must stay.
    if (auto it = idx_to_id_.find(index); it != idx_to_id_.end() && it->second == id) {
      idx_to_id_.erase(it);
      unmirror(index);
    }
  };
  // The id's current node loses its reverse entry too, so an id moved twice within one batch
  // (it occurred twice) is named by one node only.
  if (auto current = id_to_idx_.find(id); current != id_to_idx_.end()) {
    drop_reverse(current->second);
  }
  drop_reverse(from);
  id_to_idx_[id] = to;
  idx_to_id_[to] = id;
  mirror(to, id);
}

std::optional<std::size_t> IdMappings::get_index(std::uint64_t id) const {
  std::shared_lock lock(lock_);
  auto it = id_to_idx_.find(id);
  if (it == id_to_idx_.end()) return std::nullopt;
  return it->second;
}

// Answers from the flat mirror, an array access instead of a hash lookup, as searches call this
// once per hit. An index never mapped and one whose id was removed both give nullopt.
std::optional<std::uint64_t> IdMappings::get_id(std::size_t index) const {
  std::shared_lock lock(lock_);
  if (index >= ids_by_index_.size() || !has_id_[index]) return std::nullopt;
  return ids_by_index_[index];
}

std::optional<std::size_t> IdMappings::remove(std::uint64_t id) {
  std::unique_lock lock(lock_);
  auto it = id_to_idx_.find(id);
  if (it == id_to_idx_.end()) return std::nullopt;
  ++changes_;
  const std::size_t index = it->second;
  idx_to_id_.erase(index);
  unmirror(index);
  id_to_idx_.erase(it);
  return index;
}

// From this many reverse entries on, a batch removal rebuilds the two maps on two threads.
constexpr std::size_t kWalkedApart = 16384;

// The lock is released between the two steps. If the maps change in that gap, the counter no
// longer matches and the install erases id by id.
std::vector<std::size_t> IdMappings::remove_batch(std::span<const std::uint64_t> ids) {
  return install_removal(ids, prepare_removal(ids));
}

// Builds the maps as they will be after the removal, under the shared lock only, so lookups go on
// meanwhile. A result with rebuilt unset is no error: it tells install_removal to erase the ids
// one at a time.
IdMappings::Removal IdMappings::prepare_removal(std::span<const std::uint64_t> ids) const {
  Removal removal;
  std::shared_lock lock(lock_);
  // Read under the same lock as the maps, so the number belongs to exactly the state walked below.
  removal.changes = changes_;
  // Rebuilding costs a walk of both maps and a copy of each kept entry; erasing costs a few
  // cache misses and a free per entry taken. The rebuild needs each removed id to name an index
  // of its own (always so unless the maps disagree), which the marks below check.
  if (ids.size() * 2 <= id_to_idx_.size() || id_to_idx_.empty()) return removal;
  // Only a batch of more than half the map's size gets here: with 1000 ids held, 500 return above
  // and 501 go on. It follows that ids is not empty, which the minmax below requires.
  std::vector<std::size_t>& out = removal.indexes;
  out.reserve(std::min(ids.size(), id_to_idx_.size()));
  // The larger of the two sizes, so that the mark arrays cover every index handed out so far as
  // well as every mirrored one.
  const std::size_t bound = std::max(next_index_.load(), ids_by_index_.size());
  std::vector<bool> taken(bound);
  std::vector<std::uint64_t> taken_id(bound);
  bool distinct = true;
  // False once the marks fail.
  const auto take = [&](std::uint64_t id, std::size_t index) {
    // An index outside the arrays cannot be marked, so the rebuild is given up and the removal
    // falls back to erasing.
    if (index >= bound) return distinct = false;
    if (taken[index]) {
      if (taken_id[index] == id) return true;  // named twice: removed once
      return distinct = false;
    }
    taken[index] = true;
    taken_id[index] = id;
    out.push_back(index);
    return true;
  };
  // Where the ids fill their range densely, one walk of the forward map (its nodes front to
  // back) enters each index by id into an array over the range, and the ids are then looked
  // up there in order: a probe of the map costs a cache miss or two per id.
  const auto [low, high] = std::ranges::minmax(ids);
  std::vector<std::size_t> index_of;  // by id - low: the index + 1, 0 for none
  // The array is used while it has at most four entries per id: 1000 ids from 5000 to 8999 span
  // 3999, which is below 4000, and get 4000 entries. A wider spread is looked up in the map.
  if (high - low < 4 * std::uint64_t{ids.size()}) {
    index_of.assign(static_cast<std::size_t>(high - low) + 1, 0);
    for (const auto& [id, index] : id_to_idx_) {
      // One unsigned comparison covers both sides. With low 100 and high 200, id 90 wraps to 2^64
      // - 10, which exceeds 100 and is skipped just as 201 is.
      if (id - low > high - low) continue;
      if (index >= bound) {
        index_of.clear();  // an index past the mirror: the probing way decides
        break;
      }
      index_of[static_cast<std::size_t>(id - low)] = index + 1;
    }
  }
  if (!index_of.empty()) {
    for (std::uint64_t id : ids) {
      const std::size_t found = index_of[static_cast<std::size_t>(id - low)];
      // Zero means the id is not in the map, and such an id is passed over without an error.
      if (found != 0 && !take(id, found - 1)) break;
    }
  } else {
    for (std::uint64_t id : ids) {
      const auto it = id_to_idx_.find(id);
      if (it != id_to_idx_.end() && !take(id, it->second)) break;
    }
  }
  // Partial results are thrown away, since install_removal must then take every id from the live
  // maps itself.
  if (!distinct) {
    out.clear();
    return removal;
  }
  // Each map is a walk of scattered nodes: two long ones go side by side. When every id goes,
  // each went by its own index, so no entry of the forward map stays.
  const auto keep_ids = [&] {
    if (out.size() == id_to_idx_.size()) return;
    removal.kept_ids.reserve(id_to_idx_.size() - out.size());
    for (const auto& [id, index] : id_to_idx_) {
      // An entry goes only if its index was taken through this very id. Another id that shares the
      // index, where the maps disagree, stays.
      if (!taken[index] || taken_id[index] != id) removal.kept_ids.emplace(id, index);
    }
  };
  // As many indexes taken as the reverse map holds, each through its own entry (the mirror
  // holds the reverse map's entries by index): no entry stays.
  const bool every_index =
      out.size() == idx_to_id_.size() && std::ranges::all_of(out, [&](std::size_t index) {
        return index < has_id_.size() && has_id_[index] && ids_by_index_[index] == taken_id[index];
      });
  const auto keep_indexes = [&] {
    if (every_index) return;
    // Where the maps disagree the reverse one can be smaller than the number taken, and the
    // unsigned subtraction would wrap to a huge reservation.
    removal.kept_indexes.reserve(idx_to_id_.size() > out.size() ? idx_to_id_.size() - out.size()
                                                                : 0);
    for (const auto& [index, id] : idx_to_id_) {
      if (index >= bound || !taken[index]) removal.kept_indexes.emplace(index, id);
    }
  };
  if (idx_to_id_.size() >= kWalkedApart && !every_index) {
    // The two walks only read the maps and marks and fill different members of removal, so they
    // need no lock between them. The shared lock stays with this thread, which waits for the other
    // walk before it returns.
    auto other = on_side_thread(keep_indexes);
    keep_ids();
    other.get();
  } else {
    keep_ids();
    keep_indexes();
  }
  removal.rebuilt = true;
  return removal;
}

// Returns the node indexes that lost their id, each one once. It works from the prepared maps if
// nothing changed since, and otherwise from the ids themselves, so the outcome does not depend on
// the preparation being fresh.
std::vector<std::size_t> IdMappings::install_removal(std::span<const std::uint64_t> ids,
                                                     Removal removal) {
  std::unique_lock lock(lock_);
  // Compared before the counter is raised, as the raise would make every preparation look stale.
  // It also makes any other removal prepared against the old maps fall back.
  const bool current = removal.changes == changes_;
  ++changes_;
  if (current && removal.rebuilt) {
    // Swapping exchanges whole maps without touching their entries, which keeps the exclusive lock
    // short. Afterwards kept_ids and kept_indexes hold the old maps, and it is those that are
    // handed over below.
    id_to_idx_.swap(removal.kept_ids);
    idx_to_id_.swap(removal.kept_indexes);
    for (std::size_t index : removal.indexes) unmirror(index);
    freed_maps_.hand_over(std::pair(std::move(removal.kept_ids), std::move(removal.kept_indexes)));
    return std::move(removal.indexes);
  }
  std::vector<std::size_t> out;
  out.reserve(std::min(ids.size(), id_to_idx_.size()));
  for (std::uint64_t id : ids) {
    auto it = id_to_idx_.find(id);
    // Skips unknown ids and also the second occurrence of a repeated one, whose entry is gone by
    // then.
    if (it == id_to_idx_.end()) continue;
    const std::size_t index = it->second;
    idx_to_id_.erase(index);
    unmirror(index);
    id_to_idx_.erase(it);
    out.push_back(index);
  }
  return out;
}

// Both maps and the next index are copied under one lock, so they describe the same moment.
IdMappings::Snapshot IdMappings::snapshot() const {
  std::shared_lock lock(lock_);
  Snapshot out;
  out.id_to_idx = id_to_idx_;
  out.idx_to_id = idx_to_id_;
  out.next_index = next_index_.load();
  return out;
}

void IdMappings::replace(Snapshot snapshot) {
  std::unique_lock lock(lock_);
  ++changes_;
  id_to_idx_ = std::move(snapshot.id_to_idx);
  idx_to_id_ = std::move(snapshot.idx_to_id);
  next_index_.store(static_cast<std::size_t>(snapshot.next_index));
  // A snapshot carries the two maps only, so the mirror has to be built again before get_id can
  // answer from it.
  mirror_all();
}

// new_index is read by old index: with {2, 0, 1}, the id at node 0 moves to 2 and the one at node
// 1 to 0. Indexes past the end of the span keep their number.
void IdMappings::renumber(std::span<const std::size_t> new_index) {
  std::unique_lock lock(lock_);
  ++changes_;
  for (auto& [id, index] : id_to_idx_) {
    if (index < new_index.size()) index = new_index[index];
  }
  // Old and new numbers overlap, so changing the reverse map entry by entry could overwrite some
  // not yet moved. It is emptied and filled again from the forward map.
  idx_to_id_.clear();
  for (const auto& [id, index] : id_to_idx_) idx_to_id_[index] = id;
  mirror_all();
}

// Requires lock_ to be held exclusively. Indexes skipped by the growth count as having no id; the
// separate flag is needed because 0 is a valid id.
void IdMappings::mirror(std::size_t index, std::uint64_t id) {
  if (index >= ids_by_index_.size()) {
    ids_by_index_.resize(index + 1, 0);
    has_id_.resize(index + 1, false);
  }
  ids_by_index_[index] = id;
  has_id_[index] = true;
}

// Clears the flag alone and leaves the old id in the array, so a reader has to test has_id_ first.
void IdMappings::unmirror(std::size_t index) {
  if (index < has_id_.size()) has_id_[index] = false;
}

void IdMappings::mirror_all() {
  ids_by_index_.clear();
  has_id_.clear();
  for (const auto& [index, id] : idx_to_id_) mirror(index, id);
}

std::size_t IdMappings::len() const {
  std::shared_lock lock(lock_);
  return id_to_idx_.size();
}

HnswIndex::HnswIndex(std::size_t dimension, DistanceMetric metric,
                     std::unique_ptr<NativeHnsw> graph, std::size_t capacity, bool keeps_vectors)
    : graph_(std::move(graph)),
      mappings_(capacity),
      dimension_(dimension),
      metric_(metric),
      keeps_vectors_(keeps_vectors) {}

HelvoResult<std::unique_ptr<HnswIndex>> HnswIndex::create(std::size_t dimension,
                                                          DistanceMetric metric,
                                                          const HnswParams& params,
                                                          bool keeps_vectors) {
  if (auto valid = params.validate_alpha(); !valid) return helvo_fail(valid.error());
  std::optional<ContiguousVectors> vectors;
  // With dimension 0 and no RaBitQ the graph is created without a vector store.
  if (dimension != 0 || params.storage_mode == StorageMode::RaBitQ) {
    auto created = ContiguousVectors::create(dimension, params.max_elements);
    if (!created) return helvo_fail(created.error());
    vectors = std::move(*created);
  }
  // Layer 0 and the id maps are sized for max_elements up front; a count the machine cannot
  // hold (it comes from the caller unbounded) is an allocation error, not the end of the process.
  try {
    auto graph = std::make_unique<NativeHnsw>(
        DistanceEngine::create(metric, dimension), params.max_connections, params.ef_construction,
        params.max_elements, std::move(vectors), params.alpha);
    std::unique_ptr<HnswIndex> index(
        new HnswIndex(dimension, metric, std::move(graph), params.max_elements, keeps_vectors));
    if (params.storage_mode == StorageMode::RaBitQ) {
      index->rabitq_ = std::make_unique<RaBitQBackend>(
          dimension, std::min<std::size_t>(params.max_elements, 1000));
    }
    return index;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Both handlers above are empty, so either exception ends here; any other kind passes on to the
  // caller.
  return helvo_fail(herr::AllocationFailed{"HNSW graph of " + std::to_string(params.max_elements) +
                                           " elements does not fit in memory"});
}

HnswIndex::~HnswIndex() = default;

HelvoResult<void> HnswIndex::check_dimension(std::span<const float> vector) const {
  if (vector.size() != dimension_) {
    return helvo_fail(herr::DimensionMismatch{dimension_, vector.size()});
  }
  return {};
}

// One bit per node, 64 to a word: node 130 is bit 2 of word 2. The words added on growth are zero,
// so the nodes in between count as live.
void HnswIndex::mark_dead(std::size_t node) {
  std::unique_lock lock(dead_lock_);
  if (node / 64 >= dead_.size()) dead_.resize(node / 64 + 1, 0);
  dead_[node / 64] |= std::uint64_t{1} << (node % 64);
}

// A node past the end has no bit set and is live already, so the set need not grow.
void HnswIndex::mark_live(std::size_t node) {
  std::unique_lock lock(dead_lock_);
  if (node / 64 < dead_.size()) dead_[node / 64] &= ~(std::uint64_t{1} << (node % 64));
}

// Derives the dead set from the mappings alone: a stored row without an id is dead. The bits are
// gathered aside and moved in at the end, so running searches hold this up only at that point.
void HnswIndex::rebuild_dead_nodes() {
  const std::size_t rows = graph_->stored_rows();
  // Rounds up to whole words: 64 rows need one, 65 need two.
  std::vector<std::uint64_t> dead((rows + 63) / 64, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    if (!mappings_.get_id(i)) dead[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  std::unique_lock lock(dead_lock_);
  dead_ = std::move(dead);
}

// The mapping goes first. A search that still meets the node before its bit is set finds no id for
// it and drops the hit.
bool HnswIndex::remove(std::uint64_t id) {
  const auto node = mappings_.remove(id);
  if (node) mark_dead(*node);
  return node.has_value();
}

std::size_t HnswIndex::remove_batch(std::span<const std::uint64_t> ids) {
  return install_removal(ids, prepare_removal(ids));
}

std::size_t HnswIndex::install_removal(std::span<const std::uint64_t> ids,
                                       IdMappings::Removal removal) {
  const std::vector<std::size_t> nodes = mappings_.install_removal(ids, std::move(removal));
  if (nodes.empty()) return 0;
  // Taken once for the whole batch, so a search sees either none of these bits or all of them.
  std::unique_lock lock(dead_lock_);
  for (std::size_t node : nodes) {
    if (node / 64 >= dead_.size()) dead_.resize(node / 64 + 1, 0);
    dead_[node / 64] |= std::uint64_t{1} << (node % 64);
  }
  return nodes.size();
}

// Stores a vector under an id, replacing any earlier one. The lock on the index is shared, so
// inserts run beside each other and the row may not land at the index registered for it, which is
// checked afterwards.
HelvoResult<void> HnswIndex::insert(std::uint64_t id, std::span<const float> vector) {
  if (auto ok = check_dimension(vector); !ok) return ok;
  std::shared_lock lock(index_lock_);
  const std::uint64_t ids[] = {id};
  const auto registered = mappings_.register_batch(ids).front();
  auto node = rabitq_ ? rabitq_->insert(*graph_, vector) : graph_->insert(vector);
  if (!node) {
    // Nothing was stored: forget the fresh index and give the id back its old node, if any.
    mappings_.remove(id);
    if (registered.previous) mappings_.assign(id, *registered.previous);
    return helvo_fail(node.error());
  }
  if (*node != registered.index) {
    // Concurrent inserts reached the row store in another order than the mappings; the id must
    // name the row that holds its vector.
    log_debug("NativeHnsw node_id mismatch: expected " + std::to_string(registered.index) +
              ", got " + std::to_string(*node) + ", remapped");
    mappings_.move(id, registered.index, *node);
  }
  // The old node is retired only once the new vector is stored, so a failed insert leaves it
  // searchable. For an id at node 4 stored again at 9, node 4 is marked here.
  if (registered.previous) mark_dead(*registered.previous);
  return {};
}

// Turns the engine's distance, where less is nearer, into the score callers see; whether a high
// score is good therefore depends on the metric.
float HnswIndex::score_of(DistanceMetric metric, float d) {
  switch (metric) {
    case DistanceMetric::Cosine:
      // Distance 0.25 scores 0.75, while 1.4 is held at 0. With the constant as its first
      // argument, std::max returns 0 for a NaN distance.
      return std::min(1.0f, std::max(0.0f, 1.0f - d));
    case DistanceMetric::Euclidean:
      // The distance is taken as squared, so 9 becomes 3.
      return std::sqrt(d);
    case DistanceMetric::DotProduct:
      return -d;
    case DistanceMetric::Hamming:
      return d;
    case DistanceMetric::Jaccard:
      return 1.0f - d;
  }
  return d;
}

// The caller holds index_lock_. The dead bits stay locked for the whole search so that they cannot
// be resized or changed while in use, which means that marking a node waits for running searches.
// The width ef is raised to k where it is smaller.
std::vector<ScoredNode> HnswIndex::backend_search(std::span<const float> query, std::size_t k,
                                                  std::size_t ef) const {
  std::shared_lock dead(dead_lock_);
  if (rabitq_) return rabitq_->search(*graph_, query, k, std::max(ef, k), dead_);
  return graph_->search(query, k, std::max(ef, k), dead_);
}

HelvoResult<bool> HnswIndex::install_rabitq_quantizer(
    std::shared_ptr<const RaBitQIndex> quantizer) {
  std::shared_lock lock(index_lock_);
  // False means there was nothing to do, either no RaBitQ backend or no quantizer; an error is
  // kept for an installation that failed.
  if (!rabitq_ || !quantizer) return false;
  if (auto installed = rabitq_->install(*graph_, std::move(quantizer)); !installed) {
    return helvo_fail(installed.error());
  }
  return true;
}

std::vector<ScoredPoint> HnswIndex::search_with_ef(std::span<const float> query, std::size_t k,
                                                   std::size_t ef) const {
  std::shared_lock lock(index_lock_);
  const std::vector<ScoredNode> hits = backend_search(query, k, ef);
  std::vector<ScoredPoint> out;
  out.reserve(hits.size());
  for (const ScoredNode& hit : hits) {
    // An id may be removed between the graph search and this lookup, so the result can hold fewer
    // than k points.
    if (auto id = mappings_.get_id(hit.node)) out.push_back({*id, backend_score(hit.distance)});
  }
  return out;
}

// Picks the way to search from the requested quality and the number of ids: an exact search first,
// then two adaptive widths, then one width with or without reranking.
HelvoResult<std::vector<ScoredPoint>> HnswIndex::search_with_quality(
    std::span<const float> query, std::size_t k, const SearchQuality& quality) const {
  if (auto ok = check_dimension(query); !ok) return helvo_fail(ok.error());
  const std::size_t n = len();
  if (std::holds_alternative<quality::Perfect>(quality) || searches_exactly(n)) {
    return search_perfect(query, k);
  }
  if (const auto widths = adaptive_widths(quality, k, n, dimension_)) {
    auto first = search_with_ef(query, k, widths->first);
    // The second, wider search runs only if the first one's spread is not accepted and the second
    // width is really larger. Its result replaces the first; the two are not merged.
    if (spread_accepts(first) || widths->second <= widths->first) return first;
    return search_with_ef(query, k, widths->second);
  }
  const std::size_t ef = search_ef_for_quality(quality, k, n);
  if (const auto c = rerank_candidate_count(quality, k, ef)) {
    return search_reranked(query, k, *c, ef);
  }
  return search_with_ef(query, k, ef);
}

std::vector<ScoredPoint> HnswIndex::brute_force_search(std::span<const float> query,
                                                       std::size_t k) const {
  std::vector<ScoredPoint> out;
  // A query of the wrong length gives an empty result here, where search_with_quality returns an
  // error.
  if (!keeps_vectors_ || query.size() != dimension_) return out;
  std::vector<float> rows;
  {
    std::shared_lock lock(index_lock_);
    rows = graph_->copy_vectors();
  }
  // The zero test avoids a division by zero for an index without a dimension.
  const std::size_t n = dimension_ == 0 ? 0 : rows.size() / dimension_;
  if (n == 0) return out;
  // Rows are scored in parallel on the private copy; the lock is not held meanwhile.
  std::vector<std::optional<std::uint64_t>> ids(n);
  // The ids are looked up before the parallel part, so the workers read a plain array and take no
  // lock.
  for (std::size_t i = 0; i < n; ++i) ids[i] = mappings_.get_id(i);
  std::vector<float> scores(n, 0.0f);
  index_parallel_for(n, 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (ids[i]) {
        // Each worker writes only the scores of its own range, so the shared vector needs no lock.
        scores[i] =
            simd_distance(metric_, query, std::span(rows).subspan(i * dimension_, dimension_));
      }
    }
  });
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Rows are left out by their missing id and not by their score, as the initial 0 could also be
    // a real distance.
    if (ids[i]) out.push_back({*ids[i], scores[i]});
  }
  sort_by_orientation(out, metric_, k);
  return out;
}

}  // namespace helvodb
