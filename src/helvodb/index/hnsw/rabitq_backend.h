#pragma once
// What a graph in the RaBitQ storage mode keeps beside its rows: the vectors sampled for training
// while no quantiser exists, the shared quantiser, and one code per node in node order. Inserts
// sample until the threshold, then train (seed 42) and encode every stored row; from then on each
// insert appends its code. Searches of graphs of 5,000 nodes and more walk the codes, rescore
// the best candidates exactly and finish with a float search of width k from the best of them.
//
// Lock order, outermost first (after the index lock): training, quantiser, sample mutex, code
// store, then the graph's own locks. Inserts hold the training lock in read mode; training and
// installing a quantiser hold it in write mode.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/index/hnsw/native_hnsw.h"
#include "helvodb/index/quantization/rabitq.h"

namespace helvodb {

// Below this many nodes the quantised walk gains nothing and the float search answers.
inline constexpr std::size_t kRaBitQMinTraversalNodes = 5000;
inline constexpr std::uint64_t kRaBitQTrainingSeed = 42;

class RaBitQBackend {
 public:
  RaBitQBackend(std::size_t dimension, std::size_t training_threshold);

  // Inserts the row into the graph and keeps its code (or samples it, training once the sample
  // is full). The node index, or the error; with a failed training the row is already stored.
  HelvoResult<std::size_t> insert(NativeHnsw& graph, std::span<const float> vector);
  // Encodes every stored row with `quantizer` into a fresh code store and installs both. On an
  // encoding error nothing changes.
  HelvoResult<void> install(const NativeHnsw& graph, std::shared_ptr<const RaBitQIndex> quantizer);
  // Top-k as (node, exact graph distance), ascending: the quantised walk with exact rescoring,
  // or the graph's own search while it cannot run. Nodes of `skip` are walked, never answered.
  std::vector<ScoredNode> search(const NativeHnsw& graph, std::span<const float> query,
                                 std::size_t k, std::size_t ef, NodeMask skip = {}) const;

  std::shared_ptr<const RaBitQIndex> quantizer() const;
  std::size_t code_count() const;
  // Node n's code as stored, or nothing without one.
  std::optional<RaBitQCode> code_of(std::size_t node) const;
  std::size_t sample_size() const;
  std::size_t training_threshold() const { return training_threshold_; }

 private:
  // Codes of every stored row in node order.
  HelvoResult<RaBitQCodeStore> encode_rows(const NativeHnsw& graph, const RaBitQIndex& q) const;
  std::vector<ScoredNode> quantised_search(const NativeHnsw& graph, const RaBitQIndex& q,
                                           const RaBitQCodeStore& codes,
                                           const RaBitQResidual& residual,
                                           std::span<const float> query, std::size_t k,
                                           std::size_t ef, NodeMask skip) const;

  mutable std::mutex sample_mutex_;
  std::vector<std::vector<float>> training_sample_;
  mutable std::shared_mutex quantizer_lock_;
  std::shared_ptr<const RaBitQIndex> quantizer_;
  mutable std::shared_mutex code_store_lock_;
  std::optional<RaBitQCodeStore> code_store_;
  std::size_t dimension_;
  std::size_t training_threshold_;
  mutable std::shared_mutex training_lock_;
};

}  // namespace helvodb
