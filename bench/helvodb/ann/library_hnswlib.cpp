// hnswlib (header-only, compiled here with -O3 -march=native as its users build it): L2 space for
// Euclidean, inner product over the normalised rows for cosine; threads add points side by side.

#include <hnswlib/hnswlib.h>

#include <thread>

#include "ann_library.h"
#include "ann_process.h"

namespace ann {
namespace {

// Builds the graph from several plain threads, then searches it from one, storing row numbers as
// labels. The distance space is chosen by metric and has to outlive the graph, which keeps
// pointers into it. build must come before search_all, which sets ef on the shared index before
// its first query.
class HnswlibLibrary final : public AnnLibrary {
 public:
  void build(const Dataset& d, unsigned threads) override {
    // The old graph goes before the space it points into is replaced.
    index_.reset();
    if (d.metric == Metric::Euclidean) {
      space_ = std::make_unique<hnswlib::L2Space>(d.dimension);
    } else {
      space_ = std::make_unique<hnswlib::InnerProductSpace>(d.dimension);
    }
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), d.base_count, d.m,
                                                               d.ef_construction);
    std::vector<std::thread> pool;
    const unsigned t = std::max(1u, threads);
    for (unsigned w = 0; w < t; ++w) {
      pool.emplace_back([&, w] {
        // Workers stride through the rows without overlap: with 4 threads, worker 1 adds rows 1,
        // 5, 9.
        for (std::size_t i = w; i < d.base_count; i += t) index_->addPoint(d.row(i), i);
        note_thread_end();
      });
    }
    for (auto& th : pool) th.join();
  }

  void search_all(const Dataset& d, std::size_t k, std::size_t ef,
                  std::vector<std::uint64_t>& out) override {
    out.assign(d.query_count * k, ~std::uint64_t{0});
    index_->setEf(ef);
    for (std::size_t q = 0; q < d.query_count; ++q) {
      auto heap = index_->searchKnn(d.query(q), k);
      std::size_t j = heap.size();
      while (!heap.empty()) {
        // The heap gives its farthest hit first, so slots fill from the back: of 10 hits, the
        // first popped lands in slot 9.
        out[q * k + --j] = heap.top().second;
        heap.pop();
      }
    }
  }

 private:
  std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
};

}  // namespace

std::unique_ptr<AnnLibrary> make_hnswlib_library() { return std::make_unique<HnswlibLibrary>(); }

}  // namespace ann
