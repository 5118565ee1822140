#pragma once
// TRAIN QUANTIZER ON collection WITH (...): reads and checks the parameters, gathers the
// collection's stored vectors (a prefix of the payload ids when "sample" is given) and hands
// them to the trainer of the chosen type: "pq", "opq" or "rabitq".

#include <cstdint>
#include <optional>
#include <string>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/exec/statement_support.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

struct TrainingParams {
  std::optional<std::uint64_t> sample;
  std::string quantizer_type = "pq";
  std::uint64_t m = 0;
  std::uint64_t k = 256;
  std::uint32_t oversampling = 4;  // larger values clamp to the 32-bit maximum
  bool force = false;
};

// Parameters of the wrong kind count as absent; negative integers as 0.
TrainingParams read_training_params(const helvoql::TrainStatement& statement);

// The checks (m, k, divisibility unless rabitq, an installed product quantiser without force),
// the training vectors, then the trainer; the trainer's row or error is the answer.
HelvoResult<Rows> execute_train(Collection& collection, const helvoql::TrainStatement& statement);

}  // namespace helvodb::exec
