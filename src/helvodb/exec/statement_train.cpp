/*
 * Turns a parsed TRAIN statement into one call of a trainer. The parameters are first read
 * leniently into TrainingParams and then checked, and only when those checks pass are the
 * collection's ids listed and their vectors fetched. The vectors sit in a local list that the
 * chosen trainer receives, and its result is returned unchanged.
 */
#include "helvodb/exec/statement_train.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "helvodb/collection/training.h"
#include "helvodb/core/options.h"

namespace helvodb::exec {

namespace {

// The pointer aims into statement.params, so it holds only while the statement lives unchanged.
const helvoql::WithValue* param(const helvoql::TrainStatement& statement, std::string_view name) {
  auto it = statement.params.find(std::string(name));
  return it == statement.params.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> integer_param(const helvoql::TrainStatement& statement,
                                           std::string_view name) {
  const helvoql::WithValue* value = param(statement, name);
  if (value == nullptr) return std::nullopt;
  const auto* integer = value->get_if<helvoql::WithValue::Integer>();
  if (integer == nullptr) return std::nullopt;
  // Clamping keeps a negative from wrapping to a huge unsigned value: m=-3 becomes 0 and then
  // fails the check on m.
  return integer->value < 0 ? 0 : static_cast<std::uint64_t>(integer->value);
}

HelvoError invalid_config(std::string text) {
  return herr::InvalidQuantizerConfig{std::move(text)};
}

}  // namespace

TrainingParams read_training_params(const helvoql::TrainStatement& statement) {
  TrainingParams params;
  params.sample = integer_param(statement, "sample");
  if (const helvoql::WithValue* type = param(statement, "type")) {
    if (const auto* text = type->get_if<helvoql::WithValue::String>()) {
      // The trainer names are compared in lower case later, so " OPQ " has to become "opq" here; a
      // value that is neither string nor identifier leaves the default.
      params.quantizer_type = trim_and_lower(text->value);
    } else if (const auto* identifier = type->get_if<helvoql::WithValue::Identifier>()) {
      params.quantizer_type = trim_and_lower(identifier->value);
    }
  }
  params.m = integer_param(statement, "m").value_or(0);
  params.k = integer_param(statement, "k").value_or(256);
  if (auto oversampling = integer_param(statement, "oversampling")) {
    // Without the clamp the cast would keep only the low 32 bits, and 4294967297 would become 1.
    params.oversampling = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*oversampling, std::numeric_limits<std::uint32_t>::max()));
  }
  if (const helvoql::WithValue* force = param(statement, "force")) {
    if (const auto* flag = force->get_if<helvoql::WithValue::Boolean>()) params.force = flag->value;
  }
  return params;
}

HelvoResult<Rows> execute_train(Collection& collection, const helvoql::TrainStatement& statement) {
  const TrainingParams params = read_training_params(statement);
  // This must come before the divisibility test, where a remainder by 0 is undefined.
  if (params.m == 0) return helvo_fail(invalid_config("m (num_subspaces) must be > 0"));
  if (params.k == 0) return helvo_fail(invalid_config("k (num_centroids) must be > 0"));
  const std::uint64_t dimension = collection.dimension();
  // With dimension 768, m=8 passes and m=7 fails with remainder 5.
  if (params.quantizer_type != "rabitq" && dimension % params.m != 0) {
    return helvo_fail(invalid_config("dimension " + std::to_string(dimension) +
                                     " is not divisible by m=" + std::to_string(params.m)));
  }
  const bool trained = collection.pq_quantizer->read(
      [](const std::optional<ProductQuantizer>& quantizer) { return quantizer.has_value(); });
  if (trained && !params.force) {
    return helvo_fail(invalid_config("Quantizer already trained. Use force=true to retrain."));
  }
  std::vector<std::uint64_t> ids;
  {
    // The block drops the shared lock once the ids are in the local list, so fetching and training
    // run without it.
    auto lock = collection.payload_storage->lock_shared();
    ids = collection.payload_storage->get()->ids();
  }
  std::vector<std::vector<float>> vectors;
  for (auto& point : collection.fetch_points(ids)) {
    // Entries that came back empty or without a vector are left out, so the sample size counts
    // usable vectors: 10 ids with 3 such gaps and sample=8 train on all 7.
    if (point && !point->vector.empty()) vectors.push_back(std::move(point->vector));
  }
  // A sample of 0 empties the list and so ends in the TrainingFailed answer.
  if (params.sample && *params.sample < vectors.size()) vectors.resize(*params.sample);
  if (vectors.empty()) {
    return helvo_fail(herr::TrainingFailed{"no vectors available for training"});
  }
  const QuantizerTraining training{params.m, params.k, params.oversampling};
  if (params.quantizer_type == "rabitq") {
    return train_rabitq_for_collection(collection, vectors, vectors.size(), JsonValue(dimension));
  }
  if (params.quantizer_type == "opq")
    return train_opq_for_collection(collection, vectors, training);
  if (params.quantizer_type == "pq") return train_pq_for_collection(collection, vectors, training);
  return helvo_fail(invalid_config("unknown quantizer type: '" + params.quantizer_type +
                                   "'. Supported: pq, opq, rabitq"));
}

}  // namespace helvodb::exec
