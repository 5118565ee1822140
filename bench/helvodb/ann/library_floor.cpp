// The algorithm floor: our graph's insert and search rules and nothing else, in flat arrays, so
// the figures of our index can be read against what its algorithm costs by itself. The same
// level draw (xorshift64 from the same seed, 1/ln M), the same batch schedule (first row the
// unlinked entry, waves of max(1000, X/50) capped at 5000 with the entry fixed per wave, ef full
// for the first tenth, max(ef/2, 2M) in the middle, max(3ef/4, 2M) for the last tenth, patience
// ef/2), the same linking (layer search at ef, the alpha selection with its fill pass up to M(l),
// back-links whose full lists drop the farthest entry or the one nearest the newcomer; an entry
// point takes back-links on layers above its own level, as its slots there do), and the
// same query path (greedy descent, one layer-0 search with patience ef_construction/2, extra
// random entries on large graphs at wide ef), with the same distance kernels.
//
// What it leaves out is the index around the algorithm: no id maps, no per-slot locks on the
// read path (a list is read with relaxed loads: every entry is always a valid node, and a search
// tolerates a stale one), 4-byte node ids in fixed-capacity lists, and no
// layers or vectors locks. Writers of one list are serialised by a one-byte spin flag.

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "ann_library.h"
#include "helvodb/index/simd/distance.h"

namespace ann {
namespace {

using Node = std::uint32_t;
constexpr std::size_t kMaxLevel = 15;

struct Scored {
  float d;
  Node n;
};
// Nearest first on top (a min-heap through the standard max-heap functions).
bool farther(const Scored& a, const Scored& b) { return a.d != b.d ? a.d > b.d : a.n > b.n; }
// Farthest on top.
bool nearer(const Scored& a, const Scored& b) { return a.d != b.d ? a.d < b.d : a.n < b.n; }

// One bit per node (a few KiB that stay in cache), cleared at the start of every search.
struct Scratch {
  std::vector<std::uint64_t> seen;
  std::vector<Scored> candidates;
  std::vector<Scored> results;
  std::vector<Node> fresh;

  void begin(std::size_t n) {
    seen.assign((n + 63) / 64, 0);
    candidates.clear();
    results.clear();
  }
  bool visit(Node n) {
    const std::uint64_t bit = std::uint64_t{1} << (n % 64);
    const bool was = (seen[n / 64] & bit) != 0;
    seen[n / 64] |= bit;
    return was;
  }
};
thread_local Scratch t_scratch;

class FloorGraph {
 public:
  FloorGraph(const Dataset& d)
      : n_(d.base_count),
        dim_(d.dimension),
        m_(d.m),
        m0_(2 * d.m),
        efc_(d.ef_construction),
        cosine_(d.metric == Metric::Cosine),
        engine_(helvodb::DistanceEngine::create(
            cosine_ ? helvodb::DistanceMetric::Cosine : helvodb::DistanceMetric::Euclidean,
            d.dimension)),
        ml_(1.0 / std::log(static_cast<double>(d.m))) {
    rows_.reset(static_cast<float*>(std::aligned_alloc(64, round64(n_ * dim_ * sizeof(float)))));
    std::memcpy(rows_.get(), d.base.data(), n_ * dim_ * sizeof(float));
    if (cosine_) {
      norms_.resize(n_);
      for (std::size_t i = 0; i < n_; ++i) norms_[i] = dot(row(i), row(i));
    }
    levels_.assign(n_, 0);
    upper_.assign(n_, 0);
    flags_ = std::make_unique<std::atomic<std::uint8_t>[]>(n_);
    layer0_ = std::make_unique<std::atomic<Node>[]>(n_ * (m0_ + 1));
  }

  void build(const Dataset&) {
    // Levels in row order from the same generator and seed as the index.
    std::uint64_t state = 0x5deece66d1a4b5b5;
    std::size_t upper_lists = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      std::uint64_t s = state == 0 ? 0x853c49e6748fea9b : state;
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      state = s;
      double u = static_cast<double>(s) * 0x1p-64;
      if (u < 2.2250738585072014e-308) u = 2.2250738585072014e-308;
      const double level = std::floor(-std::log(u) * ml_);
      levels_[i] = level > 0.0 ? static_cast<std::uint8_t>(std::min<double>(level, kMaxLevel)) : 0;
    }
    const std::size_t linked = n_ - 1;
    const std::size_t base = std::min<std::size_t>(std::max<std::size_t>(1000, linked / 50), 5000);
    // The index keeps a slot for every node on every layer. Only the entry points ever use one
    // above their own level: a node drawn above the top layer links there through the entry of
    // its wave, which takes the back-link. Those nodes are known from the levels, so they get
    // lists up to the highest level and every other node lists up to its own.
    const std::uint8_t highest = *std::max_element(levels_.begin(), levels_.end());
    tops_ = levels_;
    tops_[0] = highest;
    {
      std::size_t top = levels_[0];
      for (std::size_t done = 0; done < linked; done += std::min(base, linked - done)) {
        const std::size_t wave = std::min(base, linked - done);
        std::size_t best = 1 + done;
        for (std::size_t i = 1 + done; i < 1 + done + wave; ++i) {
          if (levels_[i] >= levels_[best]) best = i;
        }
        if (levels_[best] > top) {
          top = levels_[best];
          tops_[best] = highest;
        }
      }
    }
    for (std::size_t i = 0; i < n_; ++i) {
      upper_[i] = static_cast<std::uint32_t>(upper_lists);
      upper_lists += tops_[i];
    }
    upper_lists_ =
        std::make_unique<std::atomic<Node>[]>(std::max<std::size_t>(1, upper_lists) * (m_ + 1));
    entry_ = 0;
    top_ = levels_[0];
    // The schedule of the index's batch insert.
    std::size_t ef_first = efc_, ef_middle = efc_, ef_last = efc_;
    std::size_t first_end = linked, middle_end = linked;
    if (linked >= 1000) {
      ef_middle = std::max(efc_ / 2, 2 * m_);
      ef_last = std::max(3 * efc_ / 4, 2 * m_);
      first_end = linked / 10;
      middle_end = linked - linked / 10;
    }
    std::size_t done = 0;
    while (done < linked) {
      const std::size_t wave = std::min(base, linked - done);
      const Node entry = entry_;
      const std::size_t top = top_;
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, wave, 4),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t j = r.begin(); j < r.end(); ++j) {
                            const std::size_t position = done + j;
                            const Node node = static_cast<Node>(1 + position);
                            const std::size_t level = levels_[node];
                            Node start = entry;
                            for (std::size_t l = top; l > level; --l) {
                              start = greedy(row(node), start, l);
                            }
                            const std::size_t ef = position < first_end    ? ef_first
                                                   : position < middle_end ? ef_middle
                                                                           : ef_last;
                            link(node, level, start, ef, ef / 2);
                          }
                        });
      std::size_t best = 1 + done;
      for (std::size_t i = 1 + done; i < 1 + done + wave; ++i) {
        if (levels_[i] >= levels_[best]) best = i;
      }
      if (levels_[best] > top_) {
        top_ = levels_[best];
        entry_ = static_cast<Node>(best);
      }
      done += wave;
    }
  }

  void search(const float* query, std::size_t k, std::size_t ef, std::uint64_t* out) {
    Node e = entry_;
    for (std::size_t l = top_; l >= 1; --l) e = greedy(query, e, l);
    Node entries[4] = {e};
    std::size_t count = 1;
    if (!(n_ <= 10000 || ef <= std::max<std::size_t>(64, 4 * k))) {
      const std::size_t wanted = ef < 512 ? 2 : (ef < 1024 ? 3 : 4);
      for (std::size_t i = 1; i < wanted; ++i) {
        entry_state_ ^= entry_state_ << 13;
        entry_state_ ^= entry_state_ >> 7;
        entry_state_ ^= entry_state_ << 17;
        const Node r = static_cast<Node>(entry_state_ % n_);
        if (std::find(entries, entries + count, r) == entries + count) entries[count++] = r;
      }
    }
    layer_search(query, {entries, count}, ef, 0, efc_ / 2);
    std::vector<Scored>& res = t_scratch.results;
    std::sort(res.begin(), res.end(), nearer);
    for (std::size_t j = 0; j < k && j < res.size(); ++j) out[j] = res[j].n;
  }

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  static std::size_t round64(std::size_t bytes) {
    return std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
  }

  const float* row(std::size_t i) const { return rows_.get() + i * dim_; }
  float dot(const float* a, const float* b) const { return engine_.dot_fn(a, dim_, b, dim_); }

  // A query's distance to node n: squared L2, or 1 - cosine from one dot product and the kept
  // sums of squares, as the index computes it.
  float distance(const float* q, float qq, Node n) const {
    if (!cosine_) return engine_.squared_l2_fn(q, dim_, row(n), dim_);
    return 1.0f - helvodb::cosine_from_parts(dot(q, row(n)), qq, norms_[n]);
  }
  float query_norm(const float* q) const { return cosine_ ? dot(q, q) : 0.0f; }
  float between(Node a, Node b) const { return distance(row(a), cosine_ ? norms_[a] : 0.0f, b); }

  // A list: a count, then up to capacity ids.
  std::atomic<Node>* list(Node n, std::size_t layer) const {
    if (layer == 0) return &layer0_[static_cast<std::size_t>(n) * (m0_ + 1)];
    return &upper_lists_[(static_cast<std::size_t>(upper_[n]) + layer - 1) * (m_ + 1)];
  }
  bool has_list(Node n, std::size_t layer) const { return layer <= tops_[n]; }

  void lock(Node n) {
    while (flags_[n].exchange(1, std::memory_order_acquire) != 0) {
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
  }
  void unlock(Node n) { flags_[n].store(0, std::memory_order_release); }

  void prefetch(Node n) const {
    const char* p = reinterpret_cast<const char*>(row(n));
    __builtin_prefetch(p, 0, 3);
    __builtin_prefetch(p + 64, 0, 2);
    if (dim_ > 32) __builtin_prefetch(p + 128, 0, 1);
    if (dim_ > 64) __builtin_prefetch(p + 256, 0, 1);
  }

  Node greedy(const float* q, Node entry, std::size_t layer) const {
    const float qq = query_norm(q);
    Node current = entry;
    float best = distance(q, qq, current);
    for (;;) {
      if (!has_list(current, layer)) return current;
      const std::atomic<Node>* l = list(current, layer);
      const std::size_t size = l[0].load(std::memory_order_relaxed);
      Node next = current;
      for (std::size_t i = 0; i < size; ++i) {
        const Node c = l[1 + i].load(std::memory_order_relaxed);
        if (i + 4 < size) prefetch(l[1 + i + 4].load(std::memory_order_relaxed));
        const float d = distance(q, qq, c);
        if (d < best) {
          best = d;
          next = c;
        }
      }
      if (next == current) return current;
      current = next;
    }
  }

  // The best-first search of one layer; leaves the results (unsorted) in the thread's scratch.
  void layer_search(const float* q, std::span<const Node> entries, std::size_t ef,
                    std::size_t layer, std::size_t patience) const {
    Scratch& s = t_scratch;
    s.begin(n_);
    const float qq = query_norm(q);
    float bound = std::numeric_limits<float>::max();
    auto push = [&](float d, Node n) {
      s.candidates.push_back({d, n});
      std::push_heap(s.candidates.begin(), s.candidates.end(), farther);
      s.results.push_back({d, n});
      std::push_heap(s.results.begin(), s.results.end(), nearer);
    };
    for (Node e : entries) {
      push(distance(q, qq, e), e);
      bound = s.results.front().d;
      s.visit(e);
    }
    std::size_t stall = 0;
    while (!s.candidates.empty()) {
      std::pop_heap(s.candidates.begin(), s.candidates.end(), farther);
      const Scored c = s.candidates.back();
      s.candidates.pop_back();
      if (c.d > bound && s.results.size() >= ef) break;
      if (patience > 0 && stall >= patience) break;
      s.fresh.clear();
      if (has_list(c.n, layer)) {
        const std::atomic<Node>* l = list(c.n, layer);
        const std::size_t size = l[0].load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < size; ++i) {
          const Node n = l[1 + i].load(std::memory_order_relaxed);
          if (!s.visit(n)) s.fresh.push_back(n);
        }
      }
      bool admitted = false;
      const std::size_t ahead = dim_ < 64 ? 4 : std::min<std::size_t>(dim_ / 16, 16);
      for (std::size_t i = 0; i < s.fresh.size() && i < ahead; ++i) prefetch(s.fresh[i]);
      for (std::size_t i = 0; i < s.fresh.size(); ++i) {
        if (i + ahead < s.fresh.size()) prefetch(s.fresh[i + ahead]);
        const Node n = s.fresh[i];
        const float d = distance(q, qq, n);
        if (s.results.size() >= ef && !(d < bound)) continue;
        const bool had_room = s.results.size() < ef;
        push(d, n);
        if (had_room) {
          bound = std::max(bound, d);
        } else {
          std::pop_heap(s.results.begin(), s.results.end(), nearer);
          s.results.pop_back();
          bound = s.results.front().d;
        }
        admitted = true;
      }
      stall = admitted ? 0 : stall + 1;
    }
  }

  void link(Node node, std::size_t level, Node entry, std::size_t ef, std::size_t patience) {
    std::vector<Scored> candidates;
    std::vector<Node> selected;
    std::vector<Node> earlier;
    for (std::size_t l = level + 1; l-- > 0;) {
      const std::size_t limit = l == 0 ? m0_ : m_;
      const Node entries[] = {entry};
      layer_search(row(node), entries, ef, l, patience);
      candidates.assign(t_scratch.results.begin(), t_scratch.results.end());
      std::sort(candidates.begin(), candidates.end(), nearer);
      select(candidates, limit, selected);

      std::atomic<Node>* own = list(node, l);
      lock(node);
      const std::size_t had = own[0].load(std::memory_order_relaxed);
      earlier.clear();
      for (std::size_t i = 0; i < had; ++i)
        earlier.push_back(own[1 + i].load(std::memory_order_relaxed));
      for (std::size_t i = 0; i < selected.size(); ++i) {
        own[1 + i].store(selected[i], std::memory_order_relaxed);
      }
      own[0].store(static_cast<Node>(selected.size()), std::memory_order_release);
      unlock(node);
      for (Node n : selected) {
        if (has_list(n, l)) back_link(n, node, l, limit);
      }
      for (Node n : earlier) {
        if (n != node) back_link(node, n, l, limit);
      }
      if (!candidates.empty()) entry = candidates.front().n;
    }
  }

  void select(const std::vector<Scored>& candidates, std::size_t limit,
              std::vector<Node>& selected) const {
    selected.clear();
    if (candidates.size() <= limit) {
      for (const Scored& c : candidates) selected.push_back(c.n);
      return;
    }
    std::vector<bool> taken(candidates.size(), false);
    for (std::size_t i = 0; i < candidates.size() && selected.size() < limit; ++i) {
      bool keep = true;
      for (Node s : selected) {
        if (!(between(candidates[i].n, s) >= alpha_ * candidates[i].d)) {
          keep = false;
          break;
        }
      }
      if (keep) {
        selected.push_back(candidates[i].n);
        taken[i] = true;
      }
    }
    for (std::size_t i = 0; i < candidates.size() && selected.size() < limit; ++i) {
      if (!taken[i]) selected.push_back(candidates[i].n);
    }
  }

  void back_link(Node owner, Node node, std::size_t layer, std::size_t limit) {
    std::atomic<Node>* l = list(owner, layer);
    lock(owner);
    const std::size_t size = l[0].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < size; ++i) {
      if (l[1 + i].load(std::memory_order_relaxed) == node) {
        unlock(owner);
        return;
      }
    }
    if (size < limit) {
      l[1 + size].store(node, std::memory_order_relaxed);
      l[0].store(static_cast<Node>(size + 1), std::memory_order_release);
      unlock(owner);
      return;
    }
    const float d_new = between(owner, node);
    if (std::isnan(d_new)) {
      unlock(owner);
      return;
    }
    float maxd = 0.0f;
    std::size_t worst = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (i + 4 < size) prefetch(l[1 + i + 4].load(std::memory_order_relaxed));
      const float d = between(owner, l[1 + i].load(std::memory_order_relaxed));
      if (d > maxd) {
        maxd = d;
        worst = i;
      }
    }
    if (maxd <= d_new) {
      unlock(owner);
      return;
    }
    float mind = std::numeric_limits<float>::max();
    std::size_t near = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const float d = between(node, l[1 + i].load(std::memory_order_relaxed));
      if (d < mind) {
        mind = d;
        near = i;
      }
    }
    const std::size_t victim = !(mind >= alpha_ * d_new) ? worst : near;
    l[1 + victim].store(l[size].load(std::memory_order_relaxed), std::memory_order_relaxed);
    l[size].store(node, std::memory_order_relaxed);
    unlock(owner);
  }

  std::size_t n_, dim_, m_, m0_, efc_;
  bool cosine_;
  helvodb::DistanceEngine engine_;
  double ml_;
  float alpha_ = 1.2f;
  std::unique_ptr<float[], Free> rows_;
  std::vector<float> norms_;
  std::vector<std::uint8_t> levels_;
  std::vector<std::uint8_t> tops_;    // highest layer with a list: the level, or for an entry point
                                      // the highest level of all
  std::vector<std::uint32_t> upper_;  // first upper list of each node
  std::unique_ptr<std::atomic<std::uint8_t>[]> flags_;
  std::unique_ptr<std::atomic<Node>[]> layer0_;
  std::unique_ptr<std::atomic<Node>[]> upper_lists_;
  Node entry_ = 0;
  std::size_t top_ = 0;
  std::uint64_t entry_state_ = 0x5deece66d1a4b5b5;
};

class FloorLibrary final : public AnnLibrary {
 public:
  void build(const Dataset& d, unsigned threads) override {
    graph_.reset();
    graph_ = std::make_unique<FloorGraph>(d);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::max(1u, threads));
    graph_->build(d);
  }

  void search_all(const Dataset& d, std::size_t k, std::size_t ef,
                  std::vector<std::uint64_t>& out) override {
    out.assign(d.query_count * k, ~std::uint64_t{0});
    for (std::size_t q = 0; q < d.query_count; ++q) graph_->search(d.query(q), k, ef, &out[q * k]);
  }

 private:
  std::unique_ptr<FloorGraph> graph_;
};

}  // namespace

std::unique_ptr<AnnLibrary> make_floor_library() { return std::make_unique<FloorLibrary>(); }

}  // namespace ann
