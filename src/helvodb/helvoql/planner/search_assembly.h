#pragma once
// The per-item work of two collection operations that spread over the thread pool: turning one
// batch-search query's candidates into results (payload, filter, vector, order, cut), and folding
// one chunk of point ids into partial numeric aggregates. Each item only reads shared data.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/core/json_values.h"
#include "helvodb/filter/condition.h"

namespace helvodb::helvoql {

struct SearchCandidate {
  std::uint64_t id = 0;
  float score = 0;
};

struct AssembledResult {
  std::uint64_t id = 0;
  std::vector<float> vector;
  std::optional<JsonValue> payload;
  float score = 0;
  bool operator==(const AssembledResult&) const = default;
};

// Lookups into the collection's stores; nothing for "none" and for a failed lookup alike.
using PayloadLookup = std::function<std::optional<JsonValue>(std::uint64_t id)>;
using VectorLookup = std::function<std::optional<std::vector<float>>(std::uint64_t id)>;

// Keeps each candidate whose payload (null when it has none) passes `filter` and whose vector is
// stored, then orders by score (descending when higher is better, NaN last; else ascending in
// IEEE total order) and keeps the first k.
std::vector<AssembledResult> assemble_search_results(const std::vector<SearchCandidate>& candidates,
                                                     const helvodb::Condition* filter,
                                                     std::size_t k, bool higher_is_better,
                                                     const PayloadLookup& payload,
                                                     const VectorLookup& vector);

struct NumericAccumulator {
  double sum = 0;
  std::uint64_t count = 0;
  double min = 0;
  double max = 0;
  bool operator==(const NumericAccumulator&) const = default;
};

// The running state of one aggregation: a row count (kept by the caller) and one accumulator per
// column. Only JSON numbers count.
struct Aggregator {
  std::uint64_t count = 0;
  std::map<std::string, NumericAccumulator, std::less<>> columns;

  // Folds one payload value: a number (integers converted to the nearest double) starts the
  // column's accumulator or adds to it; anything else is ignored.
  void update(std::string_view column, const JsonValue& value);
  // Folds a partial aggregator of another chunk into this one.
  void merge(Aggregator&& partial);
  bool operator==(const Aggregator&) const = default;
};

// One chunk of ids: for each id whose payload passes `filter` (when given), counts it when
// `count_matches`, and passes every aggregated field found at its dotted path (split at every
// ".", each step an object member) to Aggregator::update.
Aggregator fold_aggregation_chunk(const std::vector<std::uint64_t>& ids,
                                  const PayloadLookup& payload, const helvodb::Condition* filter,
                                  const std::vector<std::string>& fields, bool count_matches);

}  // namespace helvodb::helvoql
