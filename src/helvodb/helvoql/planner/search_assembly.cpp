/*
 * Turns scored ids into finished search results, and point payloads into per-column numeric
 * totals. Both loops fetch the payload through the caller's lookup and test the filter before
 * doing further work on a point. The folding loop feeds update() one value at a time into a local
 * Aggregator, and merge() lets a caller join such partial results. Between calls the functions
 * keep nothing but a constant null, which stands for a missing payload in filter tests.
 */
#include "helvodb/helvoql/planner/search_assembly.h"

#include <algorithm>
#include <cmath>
#include <compare>

namespace helvodb::helvoql {

std::vector<AssembledResult> assemble_search_results(const std::vector<SearchCandidate>& candidates,
                                                     const helvodb::Condition* filter,
                                                     std::size_t k, bool higher_is_better,
                                                     const PayloadLookup& payload,
                                                     const VectorLookup& vector) {
  static const JsonValue kNull;
  std::vector<AssembledResult> kept;
  kept.reserve(std::min(candidates.size(), k));
  for (const auto& candidate : candidates) {
    std::optional<JsonValue> stored = payload(candidate.id);
    if (filter != nullptr && !filter->matches(stored ? *stored : kNull)) continue;
    // The vector is fetched only after the filter has passed, so rejected candidates do not pay
    // for the lookup.
    std::optional<std::vector<float>> v = vector(candidate.id);
    if (!v) continue;
    kept.push_back({candidate.id, std::move(*v), std::move(stored), candidate.score});
  }
  if (higher_is_better) {
    // The NaN branch keeps this a strict weak ordering, which the sort requires; with a plain > a
    // NaN would tie with every score. Scores 0.2, NaN, 0.9 come out as 0.9, 0.2, NaN.
    std::ranges::sort(kept, [](const AssembledResult& a, const AssembledResult& b) {
      if (std::isnan(a.score) || std::isnan(b.score))
        return !std::isnan(a.score) && std::isnan(b.score);
      return a.score > b.score;
    });
  } else {
    std::ranges::sort(kept, [](const AssembledResult& a, const AssembledResult& b) {
      return std::strong_order(a.score, b.score) < 0;
    });
  }
  if (kept.size() > k) kept.resize(k);
  return kept;
}

void Aggregator::update(std::string_view column, const JsonValue& value) {
  if (!value.is_number()) return;
  const double v = value.number_as_double();
  auto it = columns.find(column);
  if (it == columns.end()) {
    // The first value seeds min and max. Starting from the zero defaults instead, values 5 and 7
    // would report a minimum of 0.
    columns.emplace(std::string(column), NumericAccumulator{v, 1, v, v});
    return;
  }
  NumericAccumulator& acc = it->second;
  acc.sum += v;
  acc.count += 1;
  if (v < acc.min) acc.min = v;
  if (v > acc.max) acc.max = v;
}

void Aggregator::merge(Aggregator&& partial) {
  count += partial.count;
  for (auto& [name, acc] : partial.columns) {
    auto it = columns.find(name);
    if (it == columns.end()) {
      columns.emplace(name, acc);
      continue;
    }
    it->second.sum += acc.sum;
    it->second.count += acc.count;
    if (acc.min < it->second.min) it->second.min = acc.min;
    if (acc.max > it->second.max) it->second.max = acc.max;
  }
  // Emptied so that merging the same partial again adds nothing.
  partial.columns.clear();
  partial.count = 0;
}

namespace {

// The value at a dotted path, every piece an object member; nothing when a piece is missing or
// a step meets a non-object.
const JsonValue* value_at_dotted_path(const JsonValue& payload, std::string_view path) {
  const JsonValue* current = &payload;
  while (true) {
    const auto dot = path.find('.');
    // For path "a.b" on {"a":{"b":3}} the first pass steps into a, and the second finds no further
    // dot and returns the 3.
    const std::string_view piece = path.substr(0, dot);
    if (!current->is_object()) return nullptr;
    current = current->as_object().find(piece);
    if (current == nullptr) return nullptr;
    if (dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

Aggregator fold_aggregation_chunk(const std::vector<std::uint64_t>& ids,
                                  const PayloadLookup& payload, const helvodb::Condition* filter,
                                  const std::vector<std::string>& fields, bool count_matches) {
  static const JsonValue kNull;
  Aggregator out;
  for (const std::uint64_t id : ids) {
    const std::optional<JsonValue> stored = payload(id);
    if (filter != nullptr && !filter->matches(stored ? *stored : kNull)) continue;
    // Counted before the payload check: a point without a payload that passes the filter as null
    // adds to the count but to no column.
    if (count_matches) out.count += 1;
    if (!stored) continue;
    for (const auto& field : fields) {
      if (const JsonValue* v = value_at_dotted_path(*stored, field)) out.update(field, *v);
    }
  }
  return out;
}

}  // namespace helvodb::helvoql
