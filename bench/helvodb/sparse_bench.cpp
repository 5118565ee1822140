// Sparse-vector search: top-10 over 1,000,000 generated documents (terms drawn from a Zipf
// distribution over 30,000 terms, about 120 weights each), the pruned term-at-a-time traversal
// and the accumulator beside a plain loop over every posting of the query terms (the postings
// fetched the same way, every posting scored into a dense array, then the best ten). One run;
// ratios are reported with met/MISSED and never fail.
//
//   build/bin/bench_helvodb_sparse [--quick]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "helvodb/text/sparse_index.h"

using Clock = std::chrono::steady_clock;
using helvodb::SparseScoredPoint;
using helvodb::SparseVector;

namespace {

constexpr std::uint32_t kTerms = 30000;
constexpr std::size_t kTopK = 10;

double seconds_of(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Term ids by a Zipf law (exponent 1): the cumulative weights, searched by a uniform draw.
class Zipf {
 public:
  explicit Zipf(std::uint32_t n) : cumulative_(n) {
    double sum = 0;
    for (std::uint32_t i = 0; i < n; ++i) cumulative_[i] = sum += 1.0 / (i + 1);
  }
  std::uint32_t operator()(std::mt19937_64& random) const {
    std::uniform_real_distribution<double> u(0.0, cumulative_.back());
    return static_cast<std::uint32_t>(
        std::lower_bound(cumulative_.begin(), cumulative_.end(), u(random)) - cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

SparseVector draw_vector(const Zipf& zipf, std::mt19937_64& random, std::size_t terms) {
  std::vector<std::pair<std::uint32_t, float>> pairs;
  std::uniform_real_distribution<float> weight(0.01f, 1.0f);
  for (std::size_t i = 0; i < terms; ++i) pairs.emplace_back(zipf(random), weight(random));
  return helvodb::sparse_vector_from_index_map(std::move(pairs));
}

// Every posting of the query's terms scored into a dense array, then the best k.
std::vector<SparseScoredPoint> plain_loop(const helvodb::SparseIndex& index,
                                          const SparseVector& query, std::size_t documents) {
  std::vector<float> scores(documents, 0.0f);
  std::vector<std::uint64_t> touched;
  for (std::size_t i = 0; i < query.indices.size(); ++i) {
    for (const helvodb::Posting& p : index.postings(query.indices[i])) {
      if (scores[p.point_id] == 0.0f) touched.push_back(p.point_id);
      scores[p.point_id] += query.values[i] * p.weight;
    }
  }
  helvodb::TopKHeap heap(kTopK);
  for (std::uint64_t id : touched) heap.push(id, scores[id]);
  return std::move(heap).into_sorted();
}

void report(const char* what, double ours, double loop, double target) {
  const double ratio = ours / loop;
  std::printf("%-36s ours %9.2f ms | plain loop %9.2f ms | ratio %.2fx (target <= %.2f): %s\n",
              what, ours * 1e3, loop * 1e3, ratio, target, ratio <= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::size_t documents = quick ? 100000 : 1000000;
  std::mt19937_64 random(46);
  const Zipf zipf(kTerms);
  helvodb::SparseIndex index;
  const double build = seconds_of([&] {
    for (std::uint64_t id = 0; id < documents; ++id) {
      index.insert(id, draw_vector(zipf, random, 130));  // ~120 distinct terms after merging
    }
  });
  std::printf("index: %zu documents, %zu frozen segments, built in %.1f s\n", documents,
              index.frozen_segment_count(), build);

  const int queries = quick ? 10 : 20;
  std::vector<SparseVector> batch;
  for (int q = 0; q < queries; ++q) batch.push_back(draw_vector(zipf, random, 20));
  double loop = 0;
  double fetch = 0;
  double pruned = 0;
  double accumulator = 0;
  std::size_t agree = 0;
  for (const SparseVector& q : batch) {
    std::vector<SparseScoredPoint> a;
    std::vector<SparseScoredPoint> b;
    std::vector<SparseScoredPoint> c;
    loop += seconds_of([&] { a = plain_loop(index, q, documents); });
    fetch += seconds_of([&] {
      for (std::uint32_t term : q.indices) (void)index.postings(term).size();
    });
    pruned += seconds_of([&] { b = helvodb::sparse_search_pruned(index, q, kTopK); });
    accumulator +=
        seconds_of([&] { c = helvodb::sparse_search_dense_accumulator(index, q, kTopK); });
    // The strategies add in different orders, so scores may differ in the last bits: compare
    // the points chosen.
    auto ids = [](const std::vector<SparseScoredPoint>& r) {
      std::vector<std::uint64_t> out;
      for (const SparseScoredPoint& p : r) out.push_back(p.point_id);
      std::sort(out.begin(), out.end());
      return out;
    };
    agree += (ids(a) == ids(b) && ids(b) == ids(c)) ? 1 : 0;
  }
  std::printf("%d queries of ~20 terms, top-%zu; all three choose the same points for %zu\n",
              queries, kTopK, agree);
  std::printf("fetching the merged postings alone (every strategy's first step): %.2f ms\n",
              fetch / queries * 1e3);
  report("pruned (term at a time, bounds)", pruned / queries, loop / queries, 0.5);
  report("accumulator", accumulator / queries, loop / queries, 1.5);
  return 0;
}
