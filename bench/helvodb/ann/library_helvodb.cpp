// Our HNSW index: HnswIndex with the data set's M and ef_construction, built by one batch insert,
// searched with search_with_ef and, for our own setting, the Balanced quality.

#include <tbb/global_control.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ann_library.h"
#include "helvodb/index/hnsw/hnsw_index.h"

namespace ann {
namespace {

// Puts all base rows into one graph and answers queries one by one on the calling thread's loop.
// build stores the index that both searches dereference, so it must run first. Row positions serve
// as ids, so a hit's id can be written straight into the flat result array, where query q owns the
// k slots from q * k.
class HelvoLibrary final : public AnnLibrary {
 public:
  void build(const Dataset& d, unsigned threads) override {
    helvodb::HnswParams params;
    params.max_connections = d.m;
    params.ef_construction = d.ef_construction;
    params.max_elements = d.base_count;
    const auto metric = d.metric == Metric::Euclidean ? helvodb::DistanceMetric::Euclidean
                                                      : helvodb::DistanceMetric::Cosine;
    auto created = helvodb::HnswIndex::create(d.dimension, metric, params, true);
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().message().c_str());
      std::exit(1);
    }
    index_ = std::move(*created);
    // The collection's own path: one batch, linked in waves on the index's arena, held to the
    // thread count asked for.
    std::vector<helvodb::BatchEntry> batch;
    batch.reserve(d.base_count);
    for (std::size_t i = 0; i < d.base_count; ++i) {
      // The span views the data set's own row, so d must stay unchanged until the insert returns.
      batch.push_back({i, std::span<const float>(d.row(i), d.dimension)});
    }
    // The cap lasts as long as this object, to the end of build; zero threads is raised to one.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::max(1u, threads));
    if (index_->insert_batch_parallel(batch) != d.base_count) {
      std::fprintf(stderr, "insert_batch_parallel failed\n");
      std::exit(1);
    }
  }

  void search_all(const Dataset& d, std::size_t k, std::size_t ef,
                  std::vector<std::uint64_t>& out) override {
    // Slots without a hit keep the all-ones id, which no row position reaches.
    out.assign(d.query_count * k, ~std::uint64_t{0});
    for (std::size_t q = 0; q < d.query_count; ++q) {
      const auto hits = index_->search_with_ef(std::span(d.query(q), d.dimension), k, ef);
      for (std::size_t j = 0; j < hits.size() && j < k; ++j) out[q * k + j] = hits[j].id;
    }
  }

  std::optional<std::size_t> search_default(const Dataset& d, std::size_t k,
                                            std::vector<std::uint64_t>& out) override {
    out.assign(d.query_count * k, ~std::uint64_t{0});
    const helvodb::SearchQuality balanced = helvodb::quality::Balanced{};
    for (std::size_t q = 0; q < d.query_count; ++q) {
      auto hits = index_->search_with_quality(std::span(d.query(q), d.dimension), k, balanced);
      // A failed query leaves its k slots at the fill value and the run goes on.
      if (!hits) continue;
      for (std::size_t j = 0; j < hits->size() && j < k; ++j) out[q * k + j] = (*hits)[j].id;
    }
    // Reports the ef derived from the same quality, k and index size the searches used.
    return helvodb::search_ef_for_quality(balanced, k, index_->len());
  }

 private:
  std::unique_ptr<helvodb::HnswIndex> index_;
};

}  // namespace

std::unique_ptr<AnnLibrary> make_helvodb_library() { return std::make_unique<HelvoLibrary>(); }

}  // namespace ann
