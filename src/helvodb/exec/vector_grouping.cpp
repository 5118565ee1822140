/*
 * Folds search hits into groups in one pass and builds the answer rows in a second. The first pass
 * turns each hit's column values into a text key and updates that key's accumulator, which
 * remembers the best hit by its index into the input. The second pass walks the keys in order of
 * first appearance and reads column values, FIRST() values and the point itself from that best
 * hit. The input rows must therefore stay in place until the end.
 */
#include "helvodb/exec/vector_grouping.h"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "helvodb/core/log.h"

namespace helvodb::exec {

using helvoql::AggregateArg;
using helvoql::AggregateType;

namespace {

// Running totals of one group; best_row is an index into the input rows, so no hit is copied while
// grouping.
struct GroupAccumulator {
  std::size_t best_row = 0;
  float best_score = 0;
  float score_sum = 0;
  std::uint32_t count = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only and does not depend on the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Used for default names of column aggregates, while display_name serves those without a column.
std::string_view lower_name(AggregateType type) {
  switch (type) {
    case AggregateType::Count:
      return "count";
    case AggregateType::Sum:
      return "sum";
    case AggregateType::Avg:
      return "avg";
    case AggregateType::Min:
      return "min";
    case AggregateType::Max:
      return "max";
    case AggregateType::First:
      return "first";
  }
  return "count";
}

std::string_view display_name(AggregateType type) {
  switch (type) {
    case AggregateType::Count:
      return "Count";
    case AggregateType::Sum:
      return "Sum";
    case AggregateType::Avg:
      return "Avg";
    case AggregateType::Min:
      return "Min";
    case AggregateType::Max:
      return "Max";
    case AggregateType::First:
      return "First";
  }
  return "Count";
}

JsonValue score_value(float score) {
  // JSON has no NaN or infinity, so such a score becomes null.
  return std::isfinite(score) ? JsonValue(static_cast<double>(score)) : JsonValue();
}

const JsonValue* top_level(const SearchResult& row, const std::string& key) {
  if (!row.point.payload || !row.point.payload->is_object()) return nullptr;
  // The key is looked up as it stands: "a.b" means a member with that very name, not a nested
  // path.
  return row.point.payload->find(key);
}

}  // namespace

bool is_score_aggregate(const helvoql::AggregateFunction& aggregate) {
  // The Score argument counts under any function, whereas a column named "score" under, say, MIN
  // remains an ordinary payload column.
  if (aggregate.argument.get_if<AggregateArg::Score>() != nullptr) return true;
  const auto* column = aggregate.argument.get_if<AggregateArg::Column>();
  return column != nullptr && iequals(column->name, "score") &&
         (aggregate.function_type == AggregateType::Avg ||
          aggregate.function_type == AggregateType::Max);
}

ScoreAggregate choose_score_aggregate(const std::vector<helvoql::AggregateFunction>& aggregates) {
  ScoreAggregate chosen = ScoreAggregate::none;
  for (const auto& a : aggregates) {
    if (!is_score_aggregate(a)) continue;
    // MAX settles the choice at once, but AVG must keep scanning because a later MAX outranks it.
    if (a.function_type == AggregateType::Max) return ScoreAggregate::max;
    if (a.function_type == AggregateType::Avg) chosen = ScoreAggregate::avg;
  }
  return chosen;
}

std::vector<SearchResult> group_vector_rows(
    const std::vector<SearchResult>& rows, const std::vector<std::string>& columns,
    const std::vector<helvoql::AggregateFunction>& aggregates) {
  const ScoreAggregate score_aggregate = choose_score_aggregate(aggregates);
  // The hash map has no useful order, so this list records when each key first appeared.
  std::vector<std::string> order;
  std::unordered_map<std::string, GroupAccumulator> groups;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SearchResult& row = rows[i];
    if (!row.point.payload) continue;
    std::string key;
    bool complete = true;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const JsonValue* value = top_level(row, columns[c]);
      if (value == nullptr) {
        complete = false;
        break;
      }
      if (c != 0) key.push_back('|');
      // Keys are built from JSON text, so the string "1" and the number 1 form different groups.
      // Values "a" and 2020 give "a"|2020, and the quotes keep a bar inside a string apart from
      // the separator.
      write_json_value(*value, key);
    }
    if (!complete) {
      log_debug("Skipping chunk: missing group-by field", {{"id", std::to_string(row.point.id)}});
      continue;
    }
    auto [it, fresh] = groups.try_emplace(std::move(key));
    GroupAccumulator& g = it->second;
    if (fresh) {
      // The local key has been moved from by now, so the text is copied from the map entry.
      order.push_back(it->first);
      g = GroupAccumulator{i, row.score, row.score, 1};
      continue;
    }
    g.score_sum += row.score;
    ++g.count;
    // Strictly greater keeps the earlier hit on a tie: with scores 0.7, 0.9, 0.9 the second hit
    // stays the best.
    if (row.score > g.best_score) {
      g.best_score = row.score;
      g.best_row = i;
    }
  }
  std::vector<SearchResult> out;
  out.reserve(order.size());
  for (const std::string& key : order) {
    const GroupAccumulator& g = groups.at(key);
    const SearchResult& best = rows[g.best_row];
    // Scores 0.75 and 0.25 sum to 1.0 over a count of 2 and give 0.5.
    const float average = g.count == 0 ? 0.0F : g.score_sum / static_cast<float>(g.count);
    JsonObject object;
    for (const std::string& column : columns) {
      if (const JsonValue* value = top_level(best, column)) object.set(column, *value);
    }
    for (const auto& a : aggregates) {
      std::string name;
      JsonValue value;
      const auto* column = a.argument.get_if<AggregateArg::Column>();
      // An alias wins over the default names; without one, FIRST(title) is called "first_title"
      // and a COUNT without a column "Count_*".
      if (a.alias) {
        name = *a.alias;
      } else if (is_score_aggregate(a)) {
        name = a.function_type == AggregateType::Max   ? "max_score"
               : a.function_type == AggregateType::Avg ? "avg_score"
                                                       : "agg_score";
      } else if (column != nullptr) {
        name = std::string(lower_name(a.function_type)) + "_" + column->name;
      } else {
        name = std::string(display_name(a.function_type)) + "_*";
      }
      if (is_score_aggregate(a)) {
        if (a.function_type == AggregateType::Avg) value = score_value(average);
        if (a.function_type == AggregateType::Max) value = score_value(g.best_score);
      } else if (a.function_type == AggregateType::First && column != nullptr) {
        if (const JsonValue* v = top_level(best, column->name)) value = *v;
      }
      object.set(std::move(name), std::move(value));
    }
    SearchResult row;
    // The id and vectors come from the best hit, while its payload is replaced by the group's
    // columns and aggregates.
    row.point = best.point;
    row.point.payload = JsonValue(std::move(object));
    // When both MAX(score) and AVG(score) are asked for, the best score is used, as it also is
    // when neither is.
    row.score = score_aggregate == ScoreAggregate::avg ? average : g.best_score;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace helvodb::exec
