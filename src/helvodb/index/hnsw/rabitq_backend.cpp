/*
 * Answers nearest-neighbour queries over a NativeHnsw graph by walking it on estimated distances
 * from compact codes, then rescoring the survivors on the stored float rows. Inserts first collect
 * a training sample; once it reaches the threshold, a quantizer is trained and every stored row is
 * encoded, after which each insert appends its own code. The code store and the graph share
 * numbering, code n belonging to node n, and the locking in the insert path exists to keep that
 * so. Locks are taken in the order training, quantizer, then code store or sample, with the
 * graph's own locks innermost.
 */
#include "helvodb/index/hnsw/rabitq_backend.h"

#include <algorithm>
#include <limits>

#include "helvodb/index/total_order.h"

namespace helvodb {
namespace {

// Compared with a strict less-than, so a node without a code never displaces another, while a
// coded neighbour with any smaller estimate displaces it.
constexpr float kNoEstimate = std::numeric_limits<float>::max();

// The heaps and the sort compare key, an integer; the walk's stop and admission tests compare
// estimate.
struct Estimated {
  std::int32_t key;
  float estimate;
  std::size_t node;
};
// std heap comparators: the candidate heap pops the smallest estimate, the result heap the
// largest.
bool farther(const Estimated& a, const Estimated& b) { return a.key > b.key; }
bool nearer(const Estimated& a, const Estimated& b) { return a.key < b.key; }

}  // namespace

RaBitQBackend::RaBitQBackend(std::size_t dimension, std::size_t training_threshold)
    : dimension_(dimension), training_threshold_(training_threshold) {
  training_sample_.reserve(1000);
}

// Hands out a shared owner, so a caller can go on using its quantizer after the lock is released,
// even if another one is installed meanwhile.
std::shared_ptr<const RaBitQIndex> RaBitQBackend::quantizer() const {
  std::shared_lock lock(quantizer_lock_);
  return quantizer_;
}

std::size_t RaBitQBackend::code_count() const {
  std::shared_lock lock(code_store_lock_);
  return code_store_ ? code_store_->len() : 0;
}

std::optional<RaBitQCode> RaBitQBackend::code_of(std::size_t node) const {
  std::shared_lock lock(code_store_lock_);
  if (!code_store_ || !code_store_->has(node)) return std::nullopt;
  // The words are copied into the result while the lock is held, since an append or a new store
  // could otherwise change what they are read from.
  const auto words = code_store_->words(node);
  return RaBitQCode{
      {words.begin(), words.end()}, code_store_->norm(node), code_store_->factor(node)};
}

std::size_t RaBitQBackend::sample_size() const {
  std::lock_guard lock(sample_mutex_);
  return training_sample_.size();
}

// Encodes row i as the i-th append, which is what ties code indices to node indices. The store
// stays local until the caller moves it into place, so a row that fails to encode leaves the
// current codes untouched. The capacity leaves room for 1000 later appends.
HelvoResult<RaBitQCodeStore> RaBitQBackend::encode_rows(const NativeHnsw& graph,
                                                        const RaBitQIndex& q) const {
  return graph.with_vectors([&](const ContiguousVectors* rows) -> HelvoResult<RaBitQCodeStore> {
    const std::size_t n = rows ? rows->count() : 0;
    RaBitQCodeStore store = RaBitQCodeStore::with_capacity(dimension_, rows ? n + 1000 : 1000);
    for (std::size_t i = 0; i < n; ++i) {
      auto code = q.encode(rows->row(i));
      if (!code) return helvo_fail(code.error());
      store.append(*code);
    }
    return store;
  });
}

HelvoResult<void> RaBitQBackend::install(const NativeHnsw& graph,
                                         std::shared_ptr<const RaBitQIndex> quantizer) {
  // Exclusive here against the shared hold in insert: no row can arrive through insert between
  // encoding the rows and publishing the store, which would leave a node without its code.
  std::unique_lock training(training_lock_);
  std::unique_lock quantizer_lock(quantizer_lock_);
  auto store = encode_rows(graph, *quantizer);
  if (!store) return helvo_fail(store.error());
  {
    std::unique_lock codes(code_store_lock_);
    code_store_ = std::move(*store);
  }
  quantizer_ = std::move(quantizer);
  std::lock_guard sample(sample_mutex_);
  // Swapping with an empty vector releases the sample's memory; clear() would keep the outer
  // capacity.
  std::vector<std::vector<float>>().swap(training_sample_);
  return {};
}

HelvoResult<std::size_t> RaBitQBackend::insert(NativeHnsw& graph, std::span<const float> vector) {
  std::size_t node = 0;
  {
    std::shared_lock training(training_lock_);
    std::shared_ptr<const RaBitQIndex> q = quantizer();
    if (q) {
      // Encoding comes before the graph insert, so a vector that cannot be encoded is refused with
      // the graph unchanged.
      auto code = q->encode(vector);
      if (!code) return helvo_fail(code.error());
      // Held across the graph insert, so codes are appended in node order.
      std::unique_lock codes(code_store_lock_);
      auto inserted = graph.insert(vector);
      if (!inserted) return inserted;
      if (code_store_) code_store_->append(*code);
      return inserted;
    }
    std::lock_guard sample(sample_mutex_);
    auto inserted = graph.insert(vector);
    if (!inserted) return inserted;
    training_sample_.emplace_back(vector.begin(), vector.end());
    // With a threshold of 3, the first two inserts return here and the third goes on to train.
    if (training_sample_.size() < training_threshold_) return inserted;
    node = *inserted;
  }

  // The shared hold ended with the block above, because a shared lock cannot be upgraded in place.
  // Other inserts may run in the gap, so the state is checked again: one of them may already have
  // trained, or have taken the sample.
  std::unique_lock training(training_lock_);
  std::unique_lock quantizer_lock(quantizer_lock_);
  if (quantizer_) return node;
  std::vector<std::vector<float>> sample;
  {
    std::lock_guard lock(sample_mutex_);
    sample.swap(training_sample_);
  }
  if (sample.empty()) return node;
  const std::vector<std::span<const float>> rows(sample.begin(), sample.end());
  auto trained = RaBitQIndex::train(rows, kRaBitQTrainingSeed);
  if (!trained) return helvo_fail(trained.error());
  auto q = std::make_shared<const RaBitQIndex>(std::move(*trained));
  // Every stored row, not only the sample, so that code n always belongs to node n.
  auto store = encode_rows(graph, *q);
  if (!store) return helvo_fail(store.error());
  {
    std::unique_lock codes(code_store_lock_);
    code_store_ = std::move(*store);
  }
  quantizer_ = std::move(q);
  return node;
}

// Falls back to the graph's float search while there is no quantizer or code store, while the
// graph is below the traversal minimum, or when the query yields no residual. The code store stays
// read-locked for the whole quantised walk, so inserts that append codes wait for it.
std::vector<ScoredNode> RaBitQBackend::search(const NativeHnsw& graph, std::span<const float> query,
                                              std::size_t k, std::size_t ef, NodeMask skip) const {
  std::shared_ptr<const RaBitQIndex> q = quantizer();
  if (q && graph.count() >= kRaBitQMinTraversalNodes) {
    std::shared_lock codes(code_store_lock_);
    if (code_store_) {
      if (auto residual = q->encode_residual(query)) {
        return quantised_search(graph, *q, *code_store_, *residual, query, k, ef, skip);
      }
    }
  }
  return graph.search(query, k, ef, skip);
}

std::vector<ScoredNode> RaBitQBackend::quantised_search(const NativeHnsw& graph,
                                                        const RaBitQIndex& q,
                                                        const RaBitQCodeStore& codes,
                                                        const RaBitQResidual& residual,
                                                        std::span<const float> query, std::size_t k,
                                                        std::size_t ef, NodeMask skip) const {
  std::size_t e = graph.entry_point();
  if (e == kNoNode || k == 0) return {};
  auto estimate = [&](std::size_t n) {
    return codes.has(n) ? RaBitQIndex::estimate_distance(q.dimension(), residual, codes.words(n),
                                                         codes.norm(n))
                        : kNoEstimate;
  };

  // Greedy descent to layer 1. A move needs a strictly smaller estimate, so equal estimates cannot
  // make it circle; layer 0 is left to the wider walk below.
  for (std::size_t layer = graph.max_layer(); layer >= 1; --layer) {
    float best = estimate(e);
    for (;;) {
      if (layer >= graph.layer_count()) break;
      std::size_t next = e;
      for (std::size_t n : graph.neighbors(e, layer)) {
        if (!codes.has(n)) continue;
        const float x = estimate(n);
        if (x < best) {
          best = x;
          next = n;
        }
      }
      if (next == e) break;
      e = next;
    }
  }

  // Estimates are coarse, so at least six candidates per answer are kept for rescoring: k = 10
  // with ef = 50 gives 60, with ef = 200 gives 200.
  const std::size_t width = std::max(ef, 6 * k);
  std::vector<Estimated> candidates;
  std::vector<Estimated> results;
  std::vector<bool> visited(graph.count() + 1, false);
  auto visit = [&](std::size_t n) {
    // A neighbour list may name a node past the count read above, so the bitmap grows on demand.
    if (n >= visited.size()) visited.resize(n + 1, false);
    const bool seen = visited[n];
    visited[n] = true;
    return seen;
  };
  auto push = [&](float x, std::size_t n) {
    const Estimated item{total_order_key(x), x, n};
    candidates.push_back(item);
    std::push_heap(candidates.begin(), candidates.end(), farther);
    // A masked node still becomes a candidate, so the walk can pass through it to nodes behind it,
    // but it takes no place among the results.
    if (mask_has(skip, n)) return;
    results.push_back(item);
    std::push_heap(results.begin(), results.end(), nearer);
  };
  if (codes.has(e)) {
    push(estimate(e), e);
    visit(e);
  }
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), farther);
    const Estimated c = candidates.back();
    candidates.pop_back();
    const float largest = results.empty() ? kNoEstimate : results.front().estimate;
    // Both conditions are needed: until width results are held, even a candidate farther than all
    // of them is expanded.
    if (c.estimate > largest && results.size() >= width) break;
    for (std::size_t r : graph.neighbors(c.node, 0)) {
      if (visit(r) || !codes.has(r)) continue;
      const float x = estimate(r);
      const float bound = results.empty() ? kNoEstimate : results.front().estimate;
      if (x < bound || results.size() < width) {
        push(x, r);
        if (results.size() > width) {
          std::pop_heap(results.begin(), results.end(), nearer);
          results.pop_back();
        }
      }
    }
  }

  std::stable_sort(results.begin(), results.end(), nearer);
  // However wide the walk was, at most 6 * k nodes are rescored: 60 for k = 10.
  results.resize(std::min(results.size(), 6 * k));

  std::vector<ScoredNode> out;
  graph.with_vectors([&](const ContiguousVectors* rows) {
    if (rows == nullptr) return;
    const DistanceEngine& engine = graph.engine();
    if (query.size() != engine.dimension)
      contract_violation("Vector dimension mismatch with engine");
    for (const Estimated& r : results) {
      if (r.node >= rows->count()) continue;
      // From here on distances are exact, so the order may differ from that of the estimates.
      out.push_back({r.node, engine.distance_unchecked(query.data(), rows->row_data(r.node))});
    }
  });
  auto by_distance = [](const ScoredNode& a, const ScoredNode& b) {
    return total_order_key(a.distance) < total_order_key(b.distance);
  };
  std::stable_sort(out.begin(), out.end(), by_distance);
  // Led by estimates, the walk can settle beside a point it never reaches (a point searched by
  // its own vector was missed 4 times in 10,000), though the float graph links it. A float
  // search of width k from the rescored best finishes the way: it reaches what lies next to
  // them and keeps every node the walk found unless a nearer one replaces it.
  if (!out.empty()) {
    std::vector<std::size_t> entries;
    for (std::size_t i = 0; i < out.size() && i < k; ++i) entries.push_back(out[i].node);
    const auto better = graph.search_layer(query, entries, k, 0, 0, k, skip);
    for (const ScoredNode& b : better) {
      bool have = false;
      // The float search starts from nodes already in out and may return them again; only new ones
      // are added, so no node is answered twice.
      for (const ScoredNode& o : out) have |= o.node == b.node;
      if (!have) out.push_back(b);
    }
    std::stable_sort(out.begin(), out.end(), by_distance);
  }
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace helvodb
