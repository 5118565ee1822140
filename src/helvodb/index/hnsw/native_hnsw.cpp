#include "helvodb/index/hnsw/native_hnsw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "helvodb/index/parallel.h"
#include "helvodb/index/small_vector.h"

namespace helvodb {
namespace {

std::int32_t order_key(float d) { return distance_order_key(d); }

using Entry = LayerEntry;
// Min-heap on (key, node) through std::push_heap: the comparator says "a comes after b".
// Function objects rather than functions, so that the heap algorithms inline the comparison.
constexpr auto candidate_after = [](const Entry& a, const Entry& b) {
  return a.key != b.key ? a.key > b.key : a.node > b.node;
};
// Max-heap on (key, node).
constexpr auto result_before = [](const Entry& a, const Entry& b) {
  return a.key != b.key ? a.key < b.key : a.node < b.node;
};

// A layer-0 block's list into out, read again while a writer is inside. Inlined into the
// searches, whose every hop reads one.
template <class List>
[[gnu::always_inline]] inline void read_block(const std::atomic<std::uint32_t>* b,
                                              std::size_t capacity, List& out) {
  for (;;) {
    const std::uint32_t before = b[0].load(std::memory_order_acquire);
    if ((before & 1U) == 0) {
      const std::size_t n = std::min<std::size_t>(b[1].load(std::memory_order_relaxed), capacity);
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = b[2 + i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (b[0].load(std::memory_order_relaxed) == before) return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// A distance's order key above an answer's position among at most 2^32: unsigned order of these
// is (distance, position).
std::uint64_t position_key(std::int32_t key, std::size_t position) {
  const auto high = static_cast<std::uint32_t>(key) ^ 0x80000000U;
  return (std::uint64_t{high} << 32) | static_cast<std::uint32_t>(position);
}

// Spare buffers of this thread's layer searches, at most four of each kind.
struct ScratchPools {
  std::vector<std::vector<Entry>> heaps;
  std::vector<std::vector<std::uint64_t>> bitsets;
  // The sort keys of a search's answers.
  std::vector<std::uint64_t> order;
  // The bitset words a search set.
  std::vector<std::uint32_t> touched;
};
thread_local ScratchPools t_pools;
constexpr std::size_t kPoolDepth = 4;

std::vector<Entry> take_heap() {
  if (t_pools.heaps.empty()) return {};
  auto h = std::move(t_pools.heaps.back());
  t_pools.heaps.pop_back();
  return h;
}
void give_heap(std::vector<Entry> h) {
  h.clear();
  if (t_pools.heaps.size() < kPoolDepth) t_pools.heaps.push_back(std::move(h));
}
std::vector<std::uint64_t> take_bitset(std::size_t words) {
  std::vector<std::uint64_t> b;
  if (!t_pools.bitsets.empty()) {
    b = std::move(t_pools.bitsets.back());
    t_pools.bitsets.pop_back();
  }
  if (b.size() < words) b.resize(words, 0);
  return b;
}
// Clears the words a search set (listed in `touched`) and pools the bitset: a narrow search of
// a large graph touches a few hundred of its words, and clearing all of them cost more.
void give_bitset(std::vector<std::uint64_t> b, std::span<const std::uint32_t> touched) {
  if (touched.size() * 8 > b.size()) {
    std::fill(b.begin(), b.end(), 0);
  } else {
    for (const std::uint32_t w : touched) b[w] = 0;
  }
  if (t_pools.bitsets.size() < kPoolDepth) t_pools.bitsets.push_back(std::move(b));
}

// Per-thread xorshift generator for the extra entries of wide searches.
std::atomic<std::uint64_t> g_entry_seed{0x5deece66d1a4b5b5};
thread_local std::uint64_t t_entry_state = 0;
std::uint64_t next_entry_draw() {
  if (t_entry_state == 0) {
    std::uint64_t seed = g_entry_seed.fetch_add(0x9e3779b97f4a7c15);
    t_entry_state = seed == 0 ? 1 : seed;
  }
  std::uint64_t s = t_entry_state;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  t_entry_state = s;
  return s;
}

void prefetch_vector_row(const float* row, std::size_t dimension) {
  const char* p = reinterpret_cast<const char*>(row);
  __builtin_prefetch(p, 0, 3);
  __builtin_prefetch(p + 64, 0, 2);
  if (dimension > 32) __builtin_prefetch(p + 128, 0, 1);
  if (dimension > 64) __builtin_prefetch(p + 256, 0, 1);
}

// The first two lines of a row.
void prefetch_row_start(const float* row) {
  const char* p = reinterpret_cast<const char*>(row);
  __builtin_prefetch(p, 0, 3);
  __builtin_prefetch(p + 64, 0, 3);
}

// Graph distances from one query to stored rows. For Cosine the rows' kept sums of squares
// finish a dot product, so each distance reads both vectors once instead of accumulating three
// sums; the result agrees with the cosine kernels to rounding.
class QueryDistance {
 public:
  QueryDistance(const DistanceEngine& engine, const ContiguousVectors& rows, const float* query)
      : engine_(engine),
        rows_(rows),
        query_(query),
        cosine_(engine.metric == DistanceMetric::Cosine),
        query_squared_(cosine_ ? engine.dot_fn(query, engine.dimension, query, engine.dimension)
                               : 0.0f) {}

  float operator()(std::size_t node) const {
    const float* row = rows_.row_data(node);
    if (!cosine_) return engine_.distance_unchecked(query_, row);
    const float dot = engine_.dot_fn(query_, engine_.dimension, row, engine_.dimension);
    return 1.0f - cosine_from_parts(dot, query_squared_, rows_.squared_norm(node));
  }
  // The distances of a batch of nodes into out, the same values as one by one. For Cosine every
  // dot product comes first and the kept norms after, so that their loads (asked for ahead by
  // the caller) overlap with the products instead of stalling each distance.
  template <class Ahead>
  void many(std::span<const std::size_t> nodes, float* out, Ahead&& ahead) const {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      ahead(i);
      const float* row = rows_.row_data(nodes[i]);
      out[i] = cosine_ ? engine_.dot_fn(query_, engine_.dimension, row, engine_.dimension)
                       : engine_.distance_unchecked(query_, row);
    }
    if (!cosine_) return;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      out[i] = 1.0f - cosine_from_parts(out[i], query_squared_, rows_.squared_norm(nodes[i]));
    }
  }

 private:
  const DistanceEngine& engine_;
  const ContiguousVectors& rows_;
  const float* query_;
  bool cosine_;
  float query_squared_;
};

}  // namespace

std::int32_t distance_order_key(float d) {
  auto bits = std::bit_cast<std::int32_t>(d);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::vector<ScoredNode> ordered_answers(std::span<LayerEntry> held,
                                        std::optional<std::size_t> top_k) {
  if (top_k && *top_k < held.size()) {
    std::nth_element(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(*top_k), held.end(),
                     [](const LayerEntry& a, const LayerEntry& b) { return a.key < b.key; });
    held = held.first(*top_k);
  }
  // Sorted as (distance, position) keys in a reused buffer: the order of a stable sort without
  // its temporary buffer.
  std::vector<std::uint64_t>& order = t_pools.order;
  order.clear();
  for (std::size_t i = 0; i < held.size(); ++i) order.push_back(position_key(held[i].key, i));
  std::sort(order.begin(), order.end());
  std::vector<ScoredNode> out;
  out.reserve(held.size());
  for (const std::uint64_t o : order) {
    const LayerEntry& e = held[static_cast<std::uint32_t>(o)];
    out.push_back({e.node, e.distance});
  }
  return out;
}

HelvoError too_many_nodes(std::size_t first, std::size_t added) {
  return herr::AllocationFailed{"graph nodes " + std::to_string(first) + " + " +
                                std::to_string(added) + " exceed the limit of " +
                                std::to_string(kMaxNodes)};
}

NativeHnsw::NativeHnsw(DistanceEngine engine, std::size_t max_connections,
                       std::size_t ef_construction, std::size_t max_elements,
                       std::optional<ContiguousVectors> vectors, float alpha)
    : vectors_(std::move(vectors)),
      max_connections_(max_connections),
      max_connections_0_(2 * max_connections),
      ef_construction_(ef_construction),
      level_multiplier_(1.0 / std::log(static_cast<double>(max_connections))),
      search_patience_(ef_construction / 2),
      engine_(engine),
      alpha_(alpha) {
  layers_.push_back(make_layer(0));
  layers_[0].resize(max_elements);
  // Blocks follow the nodes actually inserted, not max_elements: a collection sized for many
  // points that holds few must not pay for the rest.
  level0_.capacity = max_connections_0_;
  level0_.on = max_connections_0_ <= kMaxBlockIds;
}

void NativeHnsw::read_list(std::size_t layer, std::size_t node, LinkList& out) const {
  out.clear();
  if (!in_blocks(layer)) {
    if (layer >= layers_.size() || node >= layers_[layer].size()) return;
    const auto list = layers_[layer][node].list();
    out.resize(list.size());
    std::copy(list.begin(), list.end(), out.data());
    return;
  }
  if (node >= level0_.nodes) return;
  read_block(level0_.block(node), level0_.capacity, out);
}

void NativeHnsw::read_list_unlocked(std::size_t layer, std::size_t node, LinkList& out) const {
  if (in_blocks(layer) || layer >= layers_.size() || node >= layers_[layer].size()) {
    read_list(layer, node, out);
    return;
  }
  std::shared_lock slot_lock(layers_[layer][node].lock);
  read_list(layer, node, out);
}

void NativeHnsw::store_list(std::size_t layer, std::size_t node, std::span<const NodeId> list) {
  if (!in_blocks(layer)) {
    Layer& slots = layers_[layer];
    if (!list.empty() && !slots.has(node)) {
      contract_violation("a list for node " + std::to_string(node) + " on layer " +
                         std::to_string(layer) + ", which it never rose to");
    }
    if (slots.has(node)) slots[node].set_list(list);
    return;
  }
  // Every writer keeps a layer-0 list within max_connections_0, which the blocks hold.
  if (list.size() > level0_.capacity) {
    contract_violation("layer-0 list of " + std::to_string(list.size()) +
                       " ids exceeds its block of " + std::to_string(level0_.capacity));
  }
  std::atomic<std::uint32_t>* b = level0_.block(node);
  const std::uint32_t sequence = b[0].load(std::memory_order_relaxed);
  b[0].store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  b[1].store(static_cast<std::uint32_t>(list.size()), std::memory_order_relaxed);
  for (std::size_t i = 0; i < list.size(); ++i) b[2 + i].store(list[i], std::memory_order_relaxed);
  b[0].store(sequence + 2, std::memory_order_release);
}

void NativeHnsw::FreeWords::operator()(std::atomic<std::uint32_t>* p) const { std::free(p); }

void NativeHnsw::cover_level0(std::size_t nodes, bool exact) {
  if (!level0_.on || nodes <= level0_.nodes) return;
  const std::size_t grown = exact ? nodes : std::max(nodes, level0_.nodes + level0_.nodes / 2);
  const std::size_t stride = level0_.stride();
  const std::size_t count = grown * stride;
  const std::size_t bytes = (count * sizeof(std::atomic<std::uint32_t>) + 63) / 64 * 64;
  void* raw = std::aligned_alloc(64, bytes);
  if (raw == nullptr) throw std::bad_alloc();
  advise_huge_pages(raw, bytes);
  auto* fresh = static_cast<std::atomic<std::uint32_t>*>(raw);
  std::uninitialized_value_construct_n(fresh, count);
  std::unique_ptr<std::atomic<std::uint32_t>[], FreeWords> words(fresh);
  for (std::size_t i = 0; i < level0_.nodes * stride; ++i) {
    words[i].store(level0_.words[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  level0_.words = std::move(words);
  level0_.nodes = grown;
}

std::size_t NativeHnsw::level_for(double u, double level_multiplier) {
  constexpr double kSmallestNormal = 2.2250738585072014e-308;
  if (u < kSmallestNormal) u = kSmallestNormal;
  const double level = std::floor(-std::log(u) * level_multiplier);
  if (!(level > 0.0)) return 0;
  return level >= static_cast<double>(kMaxLevel) ? kMaxLevel : static_cast<std::size_t>(level);
}

std::size_t NativeHnsw::draw_level() {
  std::uint64_t current = rng_state_.load();
  std::uint64_t next = 0;
  do {
    std::uint64_t s = current == 0 ? 0x853c49e6748fea9b : current;
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    next = s;
  } while (!rng_state_.compare_exchange_weak(current, next));
  const double u = static_cast<double>(next) * 0x1p-64;
  return level_for(u, level_multiplier_);
}

std::size_t NativeHnsw::layer_count() const {
  std::shared_lock lock(layers_lock_);
  return layers_.size();
}

std::vector<std::size_t> NativeHnsw::neighbors(std::size_t node, std::size_t layer) const {
  std::shared_lock lock(layers_lock_);
  if (layer >= layers_.size() || node >= layers_[layer].size()) return {};
  LinkList list;
  read_list_unlocked(layer, node, list);
  return {list.begin(), list.end()};
}

std::size_t NativeHnsw::stored_rows() const {
  std::shared_lock lock(vectors_lock_);
  return vectors_ ? vectors_->count() : 0;
}

std::vector<float> NativeHnsw::copy_vectors() const {
  std::shared_lock lock(vectors_lock_);
  if (!vectors_) return {};
  auto all = vectors_->all();
  return {all.begin(), all.end()};
}

std::vector<float> NativeHnsw::copy_row(std::size_t node) const {
  std::shared_lock lock(vectors_lock_);
  if (!vectors_ || node >= vectors_->count()) return {};
  auto row = vectors_->row(node);
  return {row.begin(), row.end()};
}

void NativeHnsw::grow_layers(std::size_t node, std::size_t level) {
  auto in_place = [&] {
    if (level >= layers_.size()) return false;
    for (std::size_t l = 0; l <= level; ++l) {
      if (!layers_[l].has(node)) return false;
    }
    return true;
  };
  if (node < preallocated_nodes_.load(std::memory_order_acquire)) {
    std::shared_lock lock(layers_lock_);
    if (in_place()) return;
  }
  std::unique_lock lock(layers_lock_);
  // A new layer also covers the nodes a batch reserved slots for, so that every layer covers
  // each node below preallocated_nodes.
  const std::size_t slots = std::max(node + 1, preallocated_nodes_.load(std::memory_order_acquire));
  while (layers_.size() <= level) {
    layers_.push_back(make_layer(layers_.size()));
    layers_.back().resize(slots);
  }
  for (Layer& layer : layers_) {
    if (layer.size() <= node) layer.resize(node + 1);
  }
  for (std::size_t l = 1; l <= level; ++l) layers_[l].add(node);
  cover_level0(node + 1, false);
}

HelvoResult<std::size_t> NativeHnsw::insert(std::span<const float> vector) {
  std::size_t node = 0;
  {
    std::unique_lock lock(vectors_lock_);
    if (!vectors_) {
      auto created = ContiguousVectors::create(vector.size(), 16);
      if (!created) return helvo_fail(created.error());
      vectors_ = std::move(*created);
      engine_ = DistanceEngine::create(engine_.metric, vector.size());
    }
    node = vectors_->count();
    if (node >= kMaxNodes) return helvo_fail(too_many_nodes(node, 1));
    if (auto stored = vectors_->set(node, vector); !stored) return helvo_fail(stored.error());
  }
  const std::size_t level = draw_level();
  grow_layers(node, level);

  std::size_t entry = entry_point_.load(std::memory_order_acquire);
  if (entry != kNoNode) {
    std::size_t layer = max_layer_.load(std::memory_order_acquire);
    while (layer > level) {
      entry = greedy_search_layer(entry, layer, vector);
      --layer;
    }
    link_node(node, vector, level, entry, ef_construction_, 0);
  }

  std::size_t none = kNoNode;
  if (entry_point_.load(std::memory_order_acquire) == kNoNode &&
      entry_point_.compare_exchange_strong(none, node)) {
    max_layer_.store(level, std::memory_order_release);
  } else {
    raise_entry(node, level);
  }
  count_.fetch_add(1, std::memory_order_acq_rel);
  return node;
}

void NativeHnsw::raise_entry(std::size_t node, std::size_t level) {
  std::size_t top = max_layer_.load(std::memory_order_acquire);
  while (level > top) {
    if (max_layer_.compare_exchange_weak(top, level)) {
      entry_point_.store(node, std::memory_order_release);
      break;
    }
  }
}

std::vector<std::size_t> NativeHnsw::diverse_subset(const ContiguousVectors& v,
                                                    const std::vector<ScoredNode>& candidates,
                                                    std::size_t limit) const {
  std::vector<std::size_t> selected;
  selected.reserve(limit);
  for (std::size_t i = 0; i < candidates.size() && selected.size() < limit; ++i) {
    bool keep = true;
    for (std::size_t s : selected) {
      const float to_selected = distance_rows(v, candidates[i].node, s);
      // As in the robust pruning alpha comes from, a kept node covers a candidate only when it
      // is alpha times closer to it than the owner is: a larger alpha keeps more, longer links.
      // A comparison with NaN fails, which rejects the candidate.
      if (!(to_selected >= candidates[i].distance)) {
        keep = false;
        break;
      }
    }
    if (keep) selected.push_back(candidates[i].node);
  }
  return selected;
}

std::vector<std::size_t> NativeHnsw::select_neighbors(const std::vector<ScoredNode>& candidates,
                                                      std::size_t limit) const {
  if (candidates.size() <= limit) {
    std::vector<std::size_t> selected;
    for (const auto& c : candidates) selected.push_back(c.node);
    return selected;
  }
  // No fill with the rejected nearest: those links all stay inside one cluster, and the
  // back-links they bring push the few links across out of the neighbours' lists.
  std::shared_lock lock(vectors_lock_);
  return diverse_subset(*vectors_, candidates, limit);
}

void NativeHnsw::add_back_link(const ContiguousVectors& v, std::size_t l, std::size_t owner,
                               std::size_t node, std::size_t limit) {
  Layer& layer = layers_[l];
  Slot& slot = layer[owner];
  std::unique_lock lock(slot.lock);
  LinkList list;
  read_list(l, owner, list);
  if (std::find(list.begin(), list.end(), node) != list.end()) return;
  if (list.size() < limit) {
    list.push_back(static_cast<NodeId>(node));
    store_list(l, owner, std::span<const NodeId>(list.data(), list.size()));
    layer[node].in_links.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const float d_new = distance_rows(v, owner, node);
  if (std::isnan(d_new)) return;
  // A full list is chosen again from its entries and the newcomer by the selection rule, nearest
  // to the owner first: an entry stays unless one already kept lies closer to it than the owner
  // does. Dropping the farthest entries instead cut the long links between clusters first, and
  // with them whole regions from the searches.
  std::vector<ScoredNode> pool;
  pool.reserve(list.size() + 1);
  constexpr std::size_t kAhead = 4;
  for (std::size_t i = 0; i < std::min(kAhead, list.size()); ++i)
    prefetch_vector_row(v.row_data(list[i]), v.dimension());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i + kAhead < list.size()) prefetch_vector_row(v.row_data(list[i + kAhead]), v.dimension());
    pool.push_back({list[i], distance_rows(v, owner, list[i])});
  }
  pool.push_back({node, d_new});
  std::sort(pool.begin(), pool.end(), [](const ScoredNode& a, const ScoredNode& b) {
    return order_key(a.distance) != order_key(b.distance)
               ? order_key(a.distance) < order_key(b.distance)
               : a.node < b.node;
  });
  auto kept = diverse_subset(v, pool, limit);
  // An entry stays when this list is its last way in, or when the owner is the neighbour it
  // chose first; it takes the place of the farthest kept entry that is neither.
  auto must_stay = [&](std::size_t x) {
    return layer[x].in_links.load(std::memory_order_relaxed) <= 1 ||
           layer[x].first_choice.load(std::memory_order_relaxed) == owner;
  };
  for (const ScoredNode& p : pool) {
    const std::size_t x = p.node;
    if (x == node || std::find(kept.begin(), kept.end(), x) != kept.end()) continue;
    if (!must_stay(x)) continue;
    if (kept.size() < limit) {
      kept.push_back(x);
      continue;
    }
    for (std::size_t j = kept.size(); j-- > 0;) {
      const std::size_t y = kept[j];
      if (y == node || !must_stay(y)) {
        kept[j] = x;
        break;
      }
    }
  }
  replace_list(l, owner, kept);
}

void NativeHnsw::replace_list(std::size_t l, std::size_t node, std::span<const std::size_t> fresh) {
  Layer& layer = layers_[l];
  LinkList old;
  read_list(l, node, old);
  for (NodeId o : old) {
    if (std::find(fresh.begin(), fresh.end(), o) == fresh.end() && o < layer.size()) {
      layer[o].in_links.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  LinkList list;
  for (std::size_t n : fresh) {
    if (std::find(old.begin(), old.end(), static_cast<NodeId>(n)) == old.end() &&
        n < layer.size()) {
      layer[n].in_links.fetch_add(1, std::memory_order_relaxed);
    }
    list.push_back(static_cast<NodeId>(n));
  }
  store_list(l, node, std::span<const NodeId>(list.data(), list.size()));
}

void NativeHnsw::relink_orphans(std::size_t first, std::size_t end) {
  std::shared_lock vectors_lock(vectors_lock_);
  std::shared_lock layers_lock(layers_lock_);
  if (!vectors_ || layers_.empty()) return;
  Layer& layer = layers_[0];
  const std::size_t entry = entry_point();
  for (std::size_t x = first; x < end && x < layer.size(); ++x) {
    if (x == entry || layer[x].in_links.load(std::memory_order_relaxed) > 0) continue;
    const std::size_t owner = layer[x].first_choice.load(std::memory_order_relaxed);
    if (owner >= layer.size() || owner == x) continue;
    Slot& slot = layer[owner];
    std::unique_lock lock(slot.lock);
    LinkList list;
    read_list(0, owner, list);
    if (std::find(list.begin(), list.end(), x) != list.end()) continue;
    if (list.size() < max_connections_0_) {
      list.push_back(static_cast<NodeId>(x));
      store_list(0, owner, std::span<const NodeId>(list.data(), list.size()));
      layer[x].in_links.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // The farthest entry that has another way in gives up its place.
    std::size_t victim = list.size();
    float farthest = -1.0f;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (layer[list[i]].in_links.load(std::memory_order_relaxed) <= 1) continue;
      const float d = distance_rows(*vectors_, owner, list[i]);
      if (d > farthest) {
        farthest = d;
        victim = i;
      }
    }
    if (victim == list.size()) continue;
    layer[list[victim]].in_links.fetch_sub(1, std::memory_order_relaxed);
    list[victim] = static_cast<NodeId>(x);
    store_list(0, owner, std::span<const NodeId>(list.data(), list.size()));
    layer[x].in_links.fetch_add(1, std::memory_order_relaxed);
  }
}

void NativeHnsw::recount_in_links() {
  // Side by side in pieces of nodes (an index's load waits for it): the counters are atomic.
  constexpr std::size_t kGrain = 4096;
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    Layer& layer = layers_[l];
    if (!layer.dense()) {
      // An upper layer holds slots only for the few nodes that rose to it: one pass each.
      LinkList list;
      layer.for_each_slot([&](std::size_t node, Slot& slot) {
        read_list(l, node, list);
        slot.in_links.store(0, std::memory_order_relaxed);
        slot.first_choice.store(list.empty() ? std::numeric_limits<std::uint32_t>::max() : list[0],
                                std::memory_order_relaxed);
      });
      layer.for_each_slot([&](std::size_t node, Slot&) {
        read_list(l, node, list);
        for (NodeId n : list) {
          if (layer.has(n)) layer[n].in_links.fetch_add(1, std::memory_order_relaxed);
        }
      });
      continue;
    }
    index_parallel_for(layer.size(), kGrain, [&](std::size_t begin, std::size_t end) {
      LinkList list;
      for (std::size_t node = begin; node < end; ++node) {
        read_list(l, node, list);
        layer[node].in_links.store(0, std::memory_order_relaxed);
        layer[node].first_choice.store(
            list.empty() ? std::numeric_limits<std::uint32_t>::max() : list[0],
            std::memory_order_relaxed);
      }
    });
    index_parallel_for(layer.size(), kGrain, [&](std::size_t begin, std::size_t end) {
      LinkList list;
      for (std::size_t node = begin; node < end; ++node) {
        read_list(l, node, list);
        for (NodeId n : list) {
          if (layer.has(n)) layer[n].in_links.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
}

void NativeHnsw::add_slot(std::size_t l, std::size_t node) {
  if (l == 0) return;
  {
    std::shared_lock lock(layers_lock_);
    if (l >= layers_.size() || node >= layers_[l].size() || layers_[l].has(node)) return;
  }
  std::unique_lock lock(layers_lock_);
  if (l < layers_.size() && node < layers_[l].size()) layers_[l].add(node);
}

void NativeHnsw::add_named_slots(std::size_t l) {
  Layer& layer = layers_[l];
  if (layer.dense()) return;
  std::vector<std::size_t> named;
  LinkList list;
  layer.for_each_slot([&](std::size_t node, Slot&) {
    read_list(l, node, list);
    for (NodeId n : list) {
      if (n < layer.size() && !layer.has(n)) named.push_back(n);
    }
  });
  const std::size_t entry = entry_point();
  if (entry != kNoNode && l <= max_layer() && entry < layer.size()) named.push_back(entry);
  for (std::size_t n : named) layer.add(n);
}

void NativeHnsw::link_node(std::size_t node, std::span<const float> vector, std::size_t level,
                           std::size_t entry, std::size_t ef, std::size_t patience) {
  for (std::size_t l = level + 1; l-- > 0;) {
    const std::size_t limit = l == 0 ? max_connections_0_ : max_connections_;
    // A node rising above the top layer starts each new layer from the entry point, which links
    // there too; every other start and candidate here already has its slot.
    add_slot(l, entry);
    const std::size_t entries[] = {entry};
    auto candidates = search_layer(vector, entries, ef, l, patience, std::nullopt);
    // A descent can end on a node linked beside this one whose list here is not written yet;
    // a search from there sees a handful of nodes and would link the new one into an island.
    // Too few candidates for the graph's size mean exactly that: search again from the entry
    // point as well.
    const std::size_t top = entry_point();
    if (candidates.size() < ef && candidates.size() < count() && top != kNoNode && top != entry &&
        top != node) {
      add_slot(l, top);
      const std::size_t both[] = {entry, top};
      candidates = search_layer(vector, both, ef, l, patience, std::nullopt);
    }
    const auto selected = select_neighbors(candidates, limit);

    std::shared_lock vectors_lock(vectors_lock_);
    std::shared_lock layers_lock(layers_lock_);
    if (l < layers_.size()) {
      Layer& layer = layers_[l];
      // A concurrent insert can reach this node through its upper layers before its list here
      // is written, link to it and leave a back-link in this slot. Replacing the list would drop
      // that link and leave the other node without one coming in, so such entries are offered
      // again as back-links arriving after the selection.
      LinkList earlier;
      if (node < layer.size()) {
        std::unique_lock slot_lock(layer[node].lock);
        read_list(l, node, earlier);
        replace_list(l, node, selected);
        if (!selected.empty()) {
          layer[node].first_choice.store(static_cast<std::uint32_t>(selected.front()),
                                         std::memory_order_relaxed);
        }
      }
      for (std::size_t n : selected) {
        if (n < layer.size()) add_back_link(*vectors_, l, n, node, limit);
      }
      for (std::size_t n : earlier) {
        if (n != node && n < layer.size()) add_back_link(*vectors_, l, node, n, limit);
      }
    }
    if (!candidates.empty()) entry = candidates.front().node;
  }
}

std::size_t NativeHnsw::greedy_search_layer(std::size_t entry, std::size_t layer,
                                            std::span<const float> query) const {
  std::shared_lock vectors_lock(vectors_lock_);
  if (!vectors_) return entry;
  const ContiguousVectors& v = *vectors_;
  std::shared_lock layers_lock(layers_lock_);
  if (layer >= layers_.size()) return entry;
  const Layer& slots = layers_[layer];
  const QueryDistance distance(engine_, v, query.data());
  std::size_t current = entry;
  float best = distance(current);
  LinkList scratch;
  // Rows this many places ahead of the one scored are asked for, the first ones before the scan:
  // a hop of the descent reads a list of rows scattered over the matrix, none of them cached.
  const std::size_t ahead = std::clamp<std::size_t>(v.dimension() / 16, 4, 16);
  for (;;) {
    if (current >= slots.size()) break;
    std::size_t next = current;
    auto score = [&](const auto& list) {
      for (std::size_t i = 0; i < std::min(ahead, list.size()); ++i) {
        if (list[i] < v.count()) prefetch_vector_row(v.row_data(list[i]), v.dimension());
      }
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i + ahead < list.size() && list[i + ahead] < v.count()) {
          prefetch_vector_row(v.row_data(list[i + ahead]), v.dimension());
        }
        if (list[i] >= v.count()) continue;
        const float d = distance(list[i]);
        if (d < best) {
          best = d;
          next = list[i];
        }
      }
    };
    if (in_blocks(layer)) {
      scratch.clear();
      if (current < level0_.nodes) read_block(level0_.block(current), level0_.capacity, scratch);
      score(scratch);
    } else {
      // Scored under the slot's read lock: no copy of the list. On a sparse layer finding the
      // slot is a map lookup, made once per hop.
      const Slot& slot = slots[current];
      std::shared_lock slot_lock(slot.lock);
      score(slot.list());
    }
    if (next == current) break;
    current = next;
  }
  return current;
}

std::vector<ScoredNode> NativeHnsw::search_layer(std::span<const float> query,
                                                 std::span<const std::size_t> entries,
                                                 std::size_t ef, std::size_t layer,
                                                 std::size_t patience,
                                                 std::optional<std::size_t> top_k,
                                                 NodeMask skip) const {
  std::vector<Entry> candidates = take_heap();
  std::vector<Entry> results = take_heap();
  const std::size_t words = (count() + 63) / 64;
  std::vector<std::uint64_t> visited = take_bitset(words);
  // Words that went from zero to set, for the clearing afterwards.
  std::vector<std::uint32_t>& touched = t_pools.touched;
  touched.clear();
  auto visit = [&](std::size_t n) __attribute__((always_inline)) {
    const std::size_t w = n / 64;
    if (w >= visited.size()) visited.resize(w + 1, 0);
    const std::uint64_t bit = std::uint64_t{1} << (n % 64);
    const std::uint64_t word = visited[w];
    if ((word & bit) != 0) return true;
    if (word == 0) touched.push_back(static_cast<std::uint32_t>(w));
    visited[w] = word | bit;
    return false;
  };
  // The largest distance among the answers; it bounds admission once ef answers are held.
  float bound = std::numeric_limits<float>::max();
  auto push = [&](float d, std::size_t n) __attribute__((always_inline)) {
    const Entry e{order_key(d), d, n};
    candidates.push_back(e);
    std::push_heap(candidates.begin(), candidates.end(), candidate_after);
    if (mask_has(skip, n)) return;
    results.push_back(e);
    std::push_heap(results.begin(), results.end(), result_before);
    if (results.size() > ef) {
      std::pop_heap(results.begin(), results.end(), result_before);
      results.pop_back();
    }
    bound = results.front().distance;
  };
  {
    std::shared_lock vectors_lock(vectors_lock_);
    if (vectors_) {
      const ContiguousVectors& v = *vectors_;
      std::shared_lock layers_lock(layers_lock_);
      const Layer* slots = layer < layers_.size() ? &layers_[layer] : nullptr;
      const QueryDistance distance(engine_, v, query.data());
      for (std::size_t e : entries) {
        if (e >= v.count() || visit(e)) continue;
        push(distance(e), e);
      }
      std::size_t stall = 0;
      LinkList links;
      SmallVector<std::size_t, 128> fresh;
      SmallVector<float, 128> distances;
      while (!candidates.empty()) {
        std::pop_heap(candidates.begin(), candidates.end(), candidate_after);
        const Entry c = candidates.back();
        candidates.pop_back();
        if (c.distance > bound && results.size() >= ef) break;
        if (patience > 0 && stall >= patience) break;
        fresh.clear();
        if (in_blocks(layer)) {
          links.clear();
          if (c.node < level0_.nodes) read_block(level0_.block(c.node), level0_.capacity, links);
          for (std::size_t n : links) {
            if (!visit(n) && n < v.count()) fresh.push_back(n);
          }
          // While this batch is scored, the next candidate's block travels into the cache.
          if (!candidates.empty() && candidates.front().node < level0_.nodes) {
            const char* block =
                reinterpret_cast<const char*>(level0_.block(candidates.front().node));
            const std::size_t bytes = level0_.stride() * sizeof(std::uint32_t);
            for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(block + at, 0, 3);
          }
        } else if (slots != nullptr && c.node < slots->size()) {
          // The unvisited neighbours are collected under the slot's read lock, so the list is
          // not copied; their distances are computed after it is released.
          std::shared_lock slot_lock((*slots)[c.node].lock);
          for (std::size_t n : (*slots)[c.node].list()) {
            if (!visit(n) && n < v.count()) fresh.push_back(n);
          }
        }
        // Each row's kept norm travels with the row.
        for (std::size_t n : fresh) v.prefetch_squared_norm(n);
        bool admitted = false;
        // The first lines of each row are asked for a few rows ahead of its distance; the
        // processor's stream prefetcher brings the rest once the row is read. Whole rows asked
        // for at once crowd out the lines in use and measured slower.
        constexpr std::size_t kAhead = 4;
        for (std::size_t i = 0; i < std::min(kAhead, fresh.size()); ++i)
          prefetch_row_start(v.row_data(fresh[i]));
        distances.clear();
        distances.resize(fresh.size());
        distance.many(std::span(fresh.data(), fresh.size()), distances.data(), [&](std::size_t i) {
          if (i + kAhead < fresh.size()) prefetch_row_start(v.row_data(fresh[i + kAhead]));
        });
        for (std::size_t i = 0; i < fresh.size(); ++i) {
          const float d = distances[i];
          if (results.size() >= ef && !(d < bound)) continue;
          push(d, fresh[i]);
          admitted = true;
        }
        stall = admitted ? 0 : stall + 1;
      }
    }
  }
  std::vector<ScoredNode> out = ordered_answers(results, top_k);
  give_heap(std::move(candidates));
  give_heap(std::move(results));
  give_bitset(std::move(visited), touched);
  return out;
}

std::vector<ScoredNode> NativeHnsw::search(std::span<const float> query, std::size_t k,
                                           std::size_t ef, NodeMask skip) const {
  const std::size_t start = entry_point();
  if (start == kNoNode || k == 0) return {};
  if (query.size() != engine_.dimension) {
    contract_violation("Vector dimension mismatch with engine: " + std::to_string(query.size()) +
                       " vs " + std::to_string(engine_.dimension));
  }
  std::size_t e = start;
  for (std::size_t layer = max_layer(); layer >= 1; --layer)
    e = greedy_search_layer(e, layer, query);
  // No stall limit at query time: on clustered data long runs of expansions admit nothing while
  // the search crosses between clusters, and stopping there capped recall far below what the
  // width allows.
  const std::size_t n = count();
  if (n <= 10000 || ef <= std::max<std::size_t>(64, 4 * k)) {
    const std::size_t entries[] = {e};
    return search_layer(query, entries, ef, 0, 0, k, skip);
  }
  const std::size_t wanted = ef < 512 ? 2 : (ef < 1024 ? 3 : 4);
  std::size_t entries[4] = {e};
  std::size_t held = 1;
  for (std::size_t i = 1; i < wanted; ++i) {
    const std::size_t r = static_cast<std::size_t>(next_entry_draw() % n);
    if (std::find(entries, entries + held, r) == entries + held) entries[held++] = r;
  }
  return search_layer(query, std::span<const std::size_t>(entries, held), ef, 0, 0, k, skip);
}

std::vector<std::size_t> NativeHnsw::breadth_first_order() const {
  const std::size_t n = count();
  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::size_t> queue;
  queue.reserve(n);
  const std::size_t entry = entry_point();
  {
    std::shared_lock lock(layers_lock_);
    if (entry < n) {
      visited[entry] = 1;
      queue.push_back(entry);
    }
    LinkList links;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::size_t node = queue[head];
      order.push_back(node);
      if (layers_.empty() || node >= layers_[0].size()) continue;
      read_list_unlocked(0, node, links);
      for (std::size_t next : links) {
        if (next < n && visited[next] == 0) {
          visited[next] = 1;
          queue.push_back(next);
        }
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (visited[i] == 0) order.push_back(i);
  }
  return order;
}

HelvoResult<void> NativeHnsw::renumber(std::span<const std::size_t> order,
                                       std::span<const std::size_t> new_index) {
  const std::size_t n = new_index.size();
  {
    std::unique_lock lock(vectors_lock_);
    if (vectors_) {
      if (auto moved = vectors_->reorder(order); !moved) return moved;
    }
  }
  std::unique_lock lock(layers_lock_);
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    Layer& layer = layers_[l];
    // Lists of the old slots 0..n-1 move to their new index, their entries renumbered; slots
    // past n that nothing moves into keep what they hold (renumbered too).
    std::vector<std::vector<NodeId>> lists(layer.size());
    LinkList list;
    for (std::size_t k = 0; k < layer.size(); ++k) {
      read_list(l, k, list);
      lists[k].assign(list.begin(), list.end());
      for (NodeId& j : lists[k]) {
        if (j < n) j = static_cast<NodeId>(new_index[j]);
      }
    }
    const std::size_t moved = std::min(n, layer.size());
    for (std::size_t k = 0; k < moved; ++k) {
      const std::size_t to = new_index[k];
      if (to >= layer.size()) layer.resize(to + 1);
    }
    lists.resize(std::max(lists.size(), layer.size()));
    std::vector<std::size_t> target(lists.size());
    for (std::size_t k = 0; k < target.size(); ++k) target[k] = k < moved ? new_index[k] : k;
    std::vector<std::vector<NodeId>> placed(layer.size());
    std::vector<std::uint8_t> filled(layer.size(), 0);
    for (std::size_t k = 0; k < moved; ++k) {
      placed[target[k]] = std::move(lists[k]);
      filled[target[k]] = 1;
    }
    for (std::size_t k = moved; k < lists.size(); ++k) {
      if (filled[k] == 0) placed[k] = std::move(lists[k]);
    }
    if (in_blocks(l)) {
      // Blocks up to the last node with a list; the blocks past it are emptied.
      std::size_t needed = placed.size();
      while (needed > 0 && placed[needed - 1].empty()) --needed;
      cover_level0(needed, true);
      for (std::size_t k = 0; k < level0_.nodes; ++k) {
        store_list(
            0, k,
            k < placed.size() ? std::span<const NodeId>(placed[k]) : std::span<const NodeId>());
      }
      continue;
    }
    if (!layer.dense()) {
      // Slots follow the lists to their new indices; add_named_slots below gives the nodes
      // they name theirs.
      layer.reset(placed.size());
      for (std::size_t k = 0; k < placed.size(); ++k) {
        if (!placed[k].empty()) layer.add(k);
      }
    }
    for (std::size_t k = 0; k < placed.size(); ++k) store_list(l, k, placed[k]);
  }
  const std::size_t entry = entry_point();
  if (entry < n) entry_point_.store(new_index[entry], std::memory_order_release);
  for (std::size_t l = 1; l < layers_.size(); ++l) add_named_slots(l);
  recount_in_links();
  return {};
}

}  // namespace helvodb
