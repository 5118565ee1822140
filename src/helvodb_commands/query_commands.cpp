// The query language's commands: quantiser training, run as the TRAIN QUANTIZER statement
// would run it.

#include <limits>
#include <utility>

#include "helvodb/collection/training.h"
#include "helvodb_commands/answers.h"
#include "helvodb_commands/command_families.h"
#include "helvodb_commands/command_helpers.h"

namespace tavlo::helvodb_commands {

namespace {

using helvodb::Collection;
using helvodb::Database;
using helvodb::HelvoError;
namespace herr = helvodb::herr;

constexpr std::uint64_t kMaxParam =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// TRAIN QUANTIZER with "m", "k" and, for OPQ, "type" "opq"; every other parameter at the
// statement's default (no "force": a trained collection is refused).
helvodb::HelvoResult<void> train_quantizer(Database& db, const TrainPqRequest& r) {
  auto found = db.get_any_collection(r.collection);
  if (!found) return helvodb::helvo_fail(herr::CollectionNotFound{r.collection});
  Collection& c = found->second;
  const std::uint64_t m = std::min(r.m.value_or(0), kMaxParam);
  const std::uint64_t k = std::min(r.k.value_or(256), kMaxParam);
  if (m == 0)
    return helvodb::helvo_fail(herr::InvalidQuantizerConfig{"m (num_subspaces) must be > 0"});
  if (k == 0)
    return helvodb::helvo_fail(herr::InvalidQuantizerConfig{"k (num_centroids) must be > 0"});
  const std::uint64_t dimension = c.dimension();
  if (dimension % m != 0) {
    return helvodb::helvo_fail(herr::InvalidQuantizerConfig{
        "dimension " + std::to_string(dimension) + " is not divisible by m=" + std::to_string(m)});
  }
  if (c.pq_quantizer->read([](const auto& q) { return q.has_value(); })) {
    return helvodb::helvo_fail(
        herr::InvalidQuantizerConfig{"Quantizer already trained. Use force=true to retrain."});
  }
  std::vector<std::vector<float>> vectors;
  {
    auto lock = c.vector_storage->lock_shared();
    const auto& store = *c.vector_storage->get();
    for (std::uint64_t id : store.ids()) {
      auto vector = store.retrieve(id);
      if (!vector) return helvodb::helvo_fail(HelvoError::io(vector.error()));
      if (*vector) vectors.push_back(std::move(**vector));
    }
  }
  if (vectors.empty()) {
    return helvodb::helvo_fail(herr::TrainingFailed{"no vectors available for training"});
  }
  const helvodb::QuantizerTraining params{m, k, 4};
  auto trained = r.opq.value_or(false) ? helvodb::train_opq_for_collection(c, vectors, params)
                                       : helvodb::train_pq_for_collection(c, vectors, params);
  if (!trained) return helvodb::helvo_fail(std::move(trained).error());
  return {};
}

CommandReply train_pq(CommandContext& call) {
  auto request = call.read<TrainPqRequest>("request");
  if (!request) return std::move(request).error();
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    if (auto trained = train_quantizer(db, *request); !trained) {
      return std::unexpected(as_invalid_config(trained.error(), "PQ training failed: "));
    }
    return std::string("\"PQ training complete\"");
  }));
}

}  // namespace

void register_query_commands(CommandTable& table) { table.add("train_pq", train_pq); }

}  // namespace tavlo::helvodb_commands
