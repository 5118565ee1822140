// FAISS IndexHNSWFlat: L2 for Euclidean, inner product over the normalised rows for cosine. It
// builds and searches with OpenMP, so the thread count is set around each call; the searches run
// as one batch on one thread, its fastest single-thread form.

#include <faiss/IndexHNSW.h>
#include <omp.h>

#include "ann_library.h"

namespace ann {
namespace {

class FaissLibrary final : public AnnLibrary {
 public:
  void build(const Dataset& d, unsigned threads) override {
    index_ = std::make_unique<faiss::IndexHNSWFlat>(
        static_cast<int>(d.dimension), static_cast<int>(d.m),
        d.metric == Metric::Euclidean ? faiss::METRIC_L2 : faiss::METRIC_INNER_PRODUCT);
    index_->hnsw.efConstruction = static_cast<int>(d.ef_construction);
    omp_set_num_threads(static_cast<int>(std::max(1u, threads)));
    index_->add(static_cast<faiss::Index::idx_t>(d.base_count), d.base.data());
  }

  void search_all(const Dataset& d, std::size_t k, std::size_t ef,
                  std::vector<std::uint64_t>& out) override {
    omp_set_num_threads(1);
    index_->hnsw.efSearch = static_cast<int>(ef);
    std::vector<float> distances(d.query_count * k);
    std::vector<faiss::Index::idx_t> labels(d.query_count * k);
    index_->search(static_cast<faiss::Index::idx_t>(d.query_count), d.queries.data(),
                   static_cast<faiss::Index::idx_t>(k), distances.data(), labels.data());
    out.resize(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      out[i] = labels[i] < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(labels[i]);
    }
  }

 private:
  std::unique_ptr<faiss::IndexHNSWFlat> index_;
};

}  // namespace

std::unique_ptr<AnnLibrary> make_faiss_library() { return std::make_unique<FaissLibrary>(); }

}  // namespace ann
