#pragma once
// Training a collection's quantiser (the TRAIN QUANTIZER statement): the executor collects the
// training vectors and calls one of these by the statement's type.
//
// A new PQ codebook is installed only together with the codes of every stored vector re-encoded
// under it, so a search never scores a code against a codebook it was not made with. The stored
// vectors are read under the vector store's read lock, which holds writers of vectors off until
// the new codes and codebook are in place.

#include <cstdint>
#include <span>
#include <vector>

#include "helvodb/collection/collection.h"

namespace helvodb {

struct QuantizerTraining {
  std::uint64_t m = 0;
  std::uint64_t k = 256;
  std::uint32_t oversampling = 4;
};

// One answer row: a point of id 0 without a vector, score 0, whose payload is {"codebook_size",
// "k", "m", "status": "trained", "training_vectors", "type": "pq"}. Training and saving failures
// are HELVO-029 around the full text of the cause; the collection is unchanged by them.
HelvoResult<std::vector<SearchResult>> train_pq_for_collection(
    Collection& collection, std::span<const std::vector<float>> vectors,
    const QuantizerTraining& params);
// The same with an OPQ rotation (10 refinement rounds), also saved as "rotation.opq".
HelvoResult<std::vector<SearchResult>> train_opq_for_collection(
    Collection& collection, std::span<const std::vector<float>> vectors,
    const QuantizerTraining& params);
// Trains a RaBitQ quantiser (seed 42), saves "rabitq.idx" and installs it into a RaBitQ index;
// the collection switches to the rabitq storage mode. The row: {"dimension", "status",
// "training_vectors", "type": "rabitq"}.
HelvoResult<std::vector<SearchResult>> train_rabitq_for_collection(
    Collection& collection, std::span<const std::vector<float>> vectors, std::uint64_t count,
    const JsonValue& dimension);

}  // namespace helvodb
