/*
 * Spreads graph edges over locked shards and keeps two derived read structures, a CSR snapshot and
 * a clustered index, in step with them. A mutation checks the edge index, changes one or more
 * shards through the role flags of `EdgeStore`, updates the index and, once the locks are gone,
 * runs `epilogue` to mark the derived structures stale. Point reads go from the index or straight
 * from the node's shard to copied edges, so results stay valid after the locks are released.
 * Whole-store reads walk either the index or the shards one at a time. The label helpers at the
 * top run before an edge reaches the store.
 */
#include "helvodb/graph/concurrent_edge_store.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <set>

#include "helvodb/core/log.h"

namespace helvodb {
namespace {

// The ranges are inclusive and stop at U+200A, so a zero width space (U+200B) counts as a visible
// character.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `at` and its length; a malformed byte counts as one non-space
// character.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  // The lead byte picks the sequence length and each continuation byte adds six bits. For example
  // C2 A0 gives (2 << 6) | 0x20 = 0xA0, a no-break space, while a lone A0 byte falls through to
  // U+FFFD and is not white space. `cont` checks the bound first, so a sequence cut off at the end
  // of the string is never read past it.
  const auto b0 = static_cast<unsigned char>(s[at]);
  auto cont = [&](std::size_t i) {
    return at + i < s.size() && (static_cast<unsigned char>(s[at + i]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[at + i]) & 0x3F);
  };
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0 && cont(1)) return {(char32_t(b0 & 0x1F) << 6) | bits(1), 2};
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    return {(char32_t(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    return {(char32_t(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  }
  return {0xFFFD, 1};
}

// Returns a view into the caller's buffer, so the result lives no longer than `s`. Example: U+3000
// followed by "ab " has characters starting at bytes 0, 3, 4 and 5; `first` becomes 1 and `last`
// 3, so bytes 3 to 5 remain, which is "ab".
std::string_view trim_white_space(std::string_view s) {
  // Code point boundaries, so the end can be trimmed by whole characters.
  std::vector<std::pair<std::size_t, bool>> chars;  // (start, is space)
  for (std::size_t at = 0; at < s.size();) {
    auto [c, n] = decode_at(s, at);
    chars.emplace_back(at, is_white_space(c));
    at += n;
  }
  std::size_t first = 0;
  while (first < chars.size() && chars[first].second) ++first;
  std::size_t last = chars.size();
  while (last > first && chars[last - 1].second) --last;
  if (first == last) return {};
  const std::size_t begin = chars[first].first;
  // `last` is one past the final kept character, so its start is where the kept text ends; with
  // nothing trimmed at the end there is no such entry and the string's size is used.
  const std::size_t end = last == chars.size() ? s.size() : chars[last].first;
  return s.substr(begin, end - begin);
}

// The pointers lead into a shard's container, so the caller must hold that shard's lock until this
// returns.
std::vector<GraphEdge> copies(const std::vector<const GraphEdge*>& edges) {
  std::vector<GraphEdge> out;
  out.reserve(edges.size());
  for (const GraphEdge* e : edges) out.push_back(*e);
  return out;
}

}  // namespace

HelvoResult<GraphEdge> new_graph_edge(std::uint64_t id, std::uint64_t source, std::uint64_t target,
                                      std::string_view label) {
  const std::string_view trimmed = trim_white_space(label);
  if (trimmed.empty()) {
    return helvo_fail(herr::InvalidEdgeLabel{"Edge label cannot be empty or whitespace-only"});
  }
  // The trimmed view is copied into an owned string here, so the edge does not depend on the
  // caller's label buffer.
  return GraphEdge{id, source, target, std::string(trimmed), {}};
}

GraphEdge with_properties(GraphEdge edge, JsonObject properties) {
  edge.properties = std::move(properties);
  return edge;
}

// Does not check the count itself: `shard_of` divides by it, so zero has to be turned away by
// `with_shards`. The snapshot starts as an empty image rather than a null pointer, so readers can
// use it before the first build.
ConcurrentEdgeStore::ConcurrentEdgeStore(std::uint64_t num_shards)
    : num_shards_(num_shards),
      shards_(std::make_unique<Shard[]>(num_shards)),
      csr_(std::make_shared<const CsrSnapshot>()) {}

HelvoResult<std::unique_ptr<ConcurrentEdgeStore>> ConcurrentEdgeStore::with_shards(
    std::uint64_t num_shards) {
  if (num_shards == 0) return helvo_fail(herr::Config{"num_shards must be at least 1"});
  return std::unique_ptr<ConcurrentEdgeStore>(new ConcurrentEdgeStore(num_shards));
}

// The division drops the remainder before rounding up: 2,999 edges give 2 shards, 5,000 give
// bit_ceil(5) = 8, and 600,000 give 1,024, which is capped to 512.
std::uint64_t ConcurrentEdgeStore::optimal_shards(std::uint64_t edge_count) {
  if (edge_count < 2000) return 1;
  return std::min<std::uint64_t>(std::bit_ceil(edge_count / 1000), 512);
}

std::unique_ptr<ConcurrentEdgeStore> ConcurrentEdgeStore::from_edges(const EdgeStore& store) {
  std::vector<GraphEdge> edges;
  edges.reserve(store.edges.size());
  for (const auto& [id, edge] : store.edges) edges.push_back(edge);
  const std::uint64_t given = edges.size();
  auto created = with_shards(optimal_shards(given));
  if (!created) std::abort();  // optimal_shards is at least 1
  std::unique_ptr<ConcurrentEdgeStore> out = std::move(*created);
  const std::uint64_t inserted = out->add_edges(std::move(edges));
  if (inserted < given) {
    log_warn("skipped " + std::to_string(given - inserted) +
             " duplicate edge(s) during CES reconstruction");
  }
  out->rebuild_csr_snapshot();
  return out;
}

// On failure no part of the edge stays behind, so callers can skip the index entry and need no
// cleanup of their own.
HelvoResult<void> ConcurrentEdgeStore::place(GraphEdge edge) {
  const std::uint64_t s = shard_of(edge.source);
  const std::uint64_t t = shard_of(edge.target);
  if (s == t) {
    std::unique_lock lock(shards_[s].lock);
    return shards_[s].store.add_edge(std::move(edge), true, true);
  }
  // Locks go by shard index, not by role. With 4 shards, an edge 7 -> 2 has s = 3 and t = 2, so
  // shard 2 is locked first although it holds the target side.
  Shard& low = shards_[std::min(s, t)];
  Shard& high = shards_[std::max(s, t)];
  std::unique_lock low_lock(low.lock);
  std::unique_lock high_lock(high.lock);
  EdgeStore& source_shard = shards_[s].store;
  EdgeStore& target_shard = shards_[t].store;
  const std::uint64_t id = edge.id;
  // The first call gets a copy because the second shard needs the whole edge too; the id is saved
  // earlier since the edge is moved away by the time a rollback needs it.
  if (auto r = source_shard.add_edge(edge, true, false); !r) return r;
  if (auto r = target_shard.add_edge(std::move(edge), false, true); !r) {
    source_shard.remove_edge_source_side(id);
    return r;
  }
  high_lock.unlock();
  return {};
}

// Must run after the mutation has released its locks. Looking under the shared lock first spares a
// run of mutations the exclusive lock once the index is already gone; if another thread resets it
// in between, the second reset does nothing.
void ConcurrentEdgeStore::epilogue(std::uint64_t mutations) {
  {
    bool present = false;
    {
      std::shared_lock read(clustered_lock_);
      present = clustered_.has_value();
    }
    if (present) {
      std::unique_lock write(clustered_lock_);
      clustered_.reset();
    }
  }
  // The counter grows before the flag is set, so a refresh that sees this flag also sees these
  // mutations in its starting count.
  pending_.fetch_add(mutations);
  dirty_.store(true);
}

HelvoResult<void> ConcurrentEdgeStore::add_edge(GraphEdge edge) {
  {
    std::unique_lock index(index_lock_);
    if (edge_index_.contains(edge.id)) return helvo_fail(herr::EdgeExists{edge.id});
    // Id and source are read out before the move, because the index entry is written only after
    // placement succeeds.
    const std::uint64_t id = edge.id;
    const std::uint64_t source = edge.source;
    if (auto r = place(std::move(edge)); !r) return r;
    edge_index_.emplace(id, source);
  }
  epilogue(1);
  return {};
}

std::uint64_t ConcurrentEdgeStore::add_edges(std::vector<GraphEdge> edges,
                                             std::vector<bool>* inserted) {
  // Sized and cleared before the early return, so the caller's flags match the batch even when it
  // is empty.
  if (inserted != nullptr) inserted->assign(edges.size(), false);
  if (edges.empty()) return 0;
  std::uint64_t count = 0;
  {
    std::unique_lock index(index_lock_);
    edge_index_.reserve(edge_index_.size() + edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
      GraphEdge& edge = edges[i];
      // Earlier entries of the batch are already in the index here, so of two edges with the same
      // id the first one wins.
      if (edge_index_.contains(edge.id)) continue;
      const std::uint64_t id = edge.id;
      const std::uint64_t source = edge.source;
      if (!place(std::move(edge))) continue;
      edge_index_.emplace(id, source);
      if (inserted != nullptr) (*inserted)[i] = true;
      ++count;
    }
  }
  if (count > 0) epilogue(count);
  return count;
}

bool ConcurrentEdgeStore::remove_edge(std::uint64_t id) {
  {
    std::unique_lock index(index_lock_);
    auto it = edge_index_.find(id);
    if (it == edge_index_.end()) return false;
    const std::uint64_t s = shard_of(it->second);
    // The index knows only the source, so the target is copied out under a read lock, which must
    // be released before the exclusive locks below are taken on the same shard. The index write
    // lock keeps the edge from changing in that gap.
    std::optional<std::uint64_t> target;
    {
      std::shared_lock read(shards_[s].lock);
      if (const GraphEdge* e = shards_[s].store.find(id)) target = e->target;
    }
    if (!target) {
      // The index named an edge its shard does not hold; the entry is dropped and, as no edge was
      // removed, the derived structures are left alone.
      edge_index_.erase(it);
      return false;
    }
    const std::uint64_t t = shard_of(*target);
    if (s == t) {
      std::unique_lock lock(shards_[s].lock);
      shards_[s].store.remove_edge(id);
    } else {
      std::unique_lock low_lock(shards_[std::min(s, t)].lock);
      std::unique_lock high_lock(shards_[std::max(s, t)].lock);
      shards_[s].store.remove_edge(id);
      shards_[t].store.remove_edge_target_side(id);
      high_lock.unlock();
    }
    edge_index_.erase(it);
  }
  epilogue(1);
  return true;
}

// Works in two passes: collect the far ends from the node's own shard, then lock every shard
// involved and remove both sides. With 4 shards, node 5 and edges 5 -> 2 and 7 -> 5, shard 1 drops
// the node's lists, shard 2 the target side of the first edge and shard 3 the source side of the
// second.
void ConcurrentEdgeStore::remove_node_edges(std::uint64_t node) {
  {
    std::unique_lock index(index_lock_);
    const std::uint64_t c = shard_of(node);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out_pairs;  // (id, target)
    std::vector<std::pair<std::uint64_t, std::uint64_t>> in_pairs;   // (id, source)
    {
      std::shared_lock read(shards_[c].lock);
      for (const GraphEdge* e : shards_[c].store.get_outgoing(node)) {
        out_pairs.emplace_back(e->id, e->target);
      }
      for (const GraphEdge* e : shards_[c].store.get_incoming(node)) {
        in_pairs.emplace_back(e->id, e->source);
      }
    }
    // The ordered set gives ascending lock order and names each shard once; locking the same shard
    // twice from one thread would not work with `std::shared_mutex`.
    std::set<std::uint64_t> shard_set{c};
    for (const auto& [id, target] : out_pairs) shard_set.insert(shard_of(target));
    for (const auto& [id, source] : in_pairs) shard_set.insert(shard_of(source));
    std::vector<std::unique_lock<std::shared_mutex>> locks;
    locks.reserve(shard_set.size());
    for (std::uint64_t i : shard_set) locks.emplace_back(shards_[i].lock);
    for (std::uint64_t i : shard_set) {
      EdgeStore& store = shards_[i].store;
      if (i == c) {
        store.remove_node_edges(node);
        continue;
      }
      for (const auto& [id, target] : out_pairs) {
        if (shard_of(target) == i) store.remove_edge_target_side(id);
      }
      for (const auto& [id, source] : in_pairs) {
        if (shard_of(source) == i) store.remove_edge_source_side(id);
      }
    }
    for (const auto& [id, target] : out_pairs) edge_index_.erase(id);
    // A self-loop can be in both lists; erasing its id a second time has no effect.
    for (const auto& [id, source] : in_pairs) edge_index_.erase(id);
    locks.clear();
  }
  epilogue(1);
}

bool ConcurrentEdgeStore::contains_edge(std::uint64_t id) const {
  std::shared_lock index(index_lock_);
  return edge_index_.contains(id);
}

// Scans the whole index, so the cost grows with the number of edges; an empty store gives no
// value.
std::optional<std::uint64_t> ConcurrentEdgeStore::max_edge_id() const {
  std::shared_lock index(index_lock_);
  std::optional<std::uint64_t> best;
  for (const auto& [id, source] : edge_index_) {
    if (!best || id > *best) best = id;
  }
  return best;
}

template <class Pick>
std::vector<GraphEdge> ConcurrentEdgeStore::node_lookup(std::uint64_t node, Pick pick) const {
  const Shard& shard = shards_[shard_of(node)];
  std::shared_lock read(shard.lock);
  // The copies are made before `read` is destroyed, so the picked pointers are never used outside
  // the lock.
  return copies(pick(shard.store));
}

std::vector<GraphEdge> ConcurrentEdgeStore::get_outgoing(std::uint64_t node) const {
  return node_lookup(node, [node](const EdgeStore& s) { return s.get_outgoing(node); });
}

std::vector<GraphEdge> ConcurrentEdgeStore::get_incoming(std::uint64_t node) const {
  return node_lookup(node, [node](const EdgeStore& s) { return s.get_incoming(node); });
}

std::vector<GraphEdge> ConcurrentEdgeStore::get_outgoing_by_label(std::uint64_t node,
                                                                  std::string_view label) const {
  return node_lookup(node,
                     [&](const EdgeStore& s) { return s.get_outgoing_by_label(node, label); });
}

std::vector<GraphEdge> ConcurrentEdgeStore::get_incoming_by_label(std::uint64_t node,
                                                                  std::string_view label) const {
  // Label lists belong to the source role, so the incoming side has none to ask and filters its
  // copies instead.
  std::vector<GraphEdge> all = get_incoming(node);
  std::erase_if(all, [&](const GraphEdge& e) { return e.label != label; });
  return all;
}

std::vector<GraphEdge> ConcurrentEdgeStore::get_edges_by_label(std::string_view label) const {
  std::vector<GraphEdge> out;
  for (std::uint64_t i = 0; i < num_shards_; ++i) {
    std::shared_lock read(shards_[i].lock);
    for (const GraphEdge* e : shards_[i].store.get_edges_by_label(label)) out.push_back(*e);
  }
  return out;
}

std::optional<GraphEdge> ConcurrentEdgeStore::get_edge(std::uint64_t id) const {
  std::uint64_t source = 0;
  {
    std::shared_lock index(index_lock_);
    auto it = edge_index_.find(id);
    if (it == edge_index_.end()) return std::nullopt;
    source = it->second;
  }
  const Shard& shard = shards_[shard_of(source)];
  std::shared_lock read(shard.lock);
  const GraphEdge* e = shard.store.find(id);
  // The index lock is released before the shard is locked, so the edge can be removed in between;
  // that is answered like an unknown id.
  if (e == nullptr) return std::nullopt;
  return *e;
}

std::vector<GraphEdge> ConcurrentEdgeStore::all_edges() const {
  // Held for the whole walk, which keeps mutations out and makes the result one consistent state
  // across shards.
  std::shared_lock index(index_lock_);
  std::vector<GraphEdge> out;
  out.reserve(edge_index_.size());
  for (const auto& [id, source] : edge_index_) {
    const Shard& shard = shards_[shard_of(source)];
    std::shared_lock read(shard.lock);
    if (const GraphEdge* e = shard.store.find(id)) out.push_back(*e);
  }
  return out;
}

std::uint64_t ConcurrentEdgeStore::in_degree(std::uint64_t node) const {
  const Shard& shard = shards_[shard_of(node)];
  std::shared_lock read(shard.lock);
  auto it = shard.store.incoming.find(node);
  return it == shard.store.incoming.end() ? 0 : it->second.size();
}

std::uint64_t ConcurrentEdgeStore::out_degree(std::uint64_t node) const {
  {
    std::shared_lock read(clustered_lock_);
    if (clustered_) return clustered_->degree(node);
  }
  const Shard& shard = shards_[shard_of(node)];
  std::shared_lock read(shard.lock);
  auto it = shard.store.outgoing.find(node);
  return it == shard.store.outgoing.end() ? 0 : it->second.size();
}

std::uint64_t ConcurrentEdgeStore::edge_count() const {
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < num_shards_; ++i) {
    std::shared_lock read(shards_[i].lock);
    // Only the source-side copy is entered in an outgoing list, so an edge stored in two shards is
    // counted once.
    for (const auto& [node, ids] : shards_[i].store.outgoing) total += ids.size();
  }
  return total;
}

std::uint64_t ConcurrentEdgeStore::edge_total() const {
  std::shared_lock read(index_lock_);
  return edge_index_.size();
}

HelvoResult<void> ConcurrentEdgeStore::build_csr_snapshot() {
  EdgeStore merged;
  for (std::uint64_t i = 0; i < num_shards_; ++i) {
    std::shared_lock read(shards_[i].lock);
    for (const auto& [id, edge] : shards_[i].store.edges) {
      if (merged.edges.contains(id)) continue;  // the second copy of a two-shard edge
      (void)merged.add_edge(edge, true, true);
    }
  }
  // The new image is complete before it is swapped in; readers still holding the previous pointer
  // keep that image alive.
  csr_.store(std::make_shared<const CsrSnapshot>(CsrSnapshot::from_edge_store(merged)));
  return {};
}

void ConcurrentEdgeStore::refresh_csr_if_dirty() {
  // The flag is cleared before the build, so a mutation arriving meanwhile sets it again and
  // causes another refresh. Clearing it afterwards could erase that signal.
  if (!dirty_.exchange(false)) return;
  const std::uint64_t before = pending_.load();
  if (auto r = build_csr_snapshot(); !r) {
    dirty_.store(true);
    log_warn("lazy CSR snapshot rebuild failed: " + r.error().message());
    return;
  }
  std::uint64_t current = pending_.load();
  // Takes off only the mutations counted before the build. With 5 pending at the start and 2 added
  // during it, 7 becomes 2; if a full rebuild zeroed the counter meanwhile, the result stays at 0
  // instead of wrapping around.
  while (!pending_.compare_exchange_weak(current, current > before ? current - before : 0)) {
  }
}

void ConcurrentEdgeStore::rebuild_csr_snapshot() {
  std::shared_lock index(index_lock_);
  ClusteredIndex clustered(edge_index_.size());
  for (const auto& [id, source] : edge_index_) {
    const Shard& shard = shards_[shard_of(source)];
    std::shared_lock read(shard.lock);
    if (const GraphEdge* e = shard.store.find(id)) clustered.insert(source, e->target);
  }
  clustered.compact();
  {
    // The index is built and compacted outside this lock, so degree readers wait only for the
    // move.
    std::unique_lock write(clustered_lock_);
    clustered_ = std::move(clustered);
  }
  (void)build_csr_snapshot();
  // The shared index lock is still held, so no edge can have changed since the build began and
  // resetting both values loses no change.
  pending_.store(0);
  dirty_.store(false);
}

bool ConcurrentEdgeStore::has_clustered_index() const {
  std::shared_lock read(clustered_lock_);
  return clustered_.has_value();
}

// `shard` must be below `num_shards()`; it is used as an array index without a check.
EdgeStore ConcurrentEdgeStore::shard_copy(std::uint64_t shard) const {
  std::shared_lock read(shards_[shard].lock);
  return shards_[shard].store;
}

EdgeStore ConcurrentEdgeStore::to_edge_store() const {
  std::vector<GraphEdge> edges = all_edges();
  // The index order is unspecified, so sorting by id makes the insertion order, and with it the
  // adjacency lists, the same for the same set of edges.
  std::sort(edges.begin(), edges.end(),
            [](const GraphEdge& a, const GraphEdge& b) { return a.id < b.id; });
  EdgeStore out;
  for (GraphEdge& e : edges) (void)out.add_edge(std::move(e), true, true);
  return out;
}

}  // namespace helvodb
