/*
 * Turns one search result row into the JSON object its select list asks for. A select list that
 * stands for the payload itself short-circuits and hands the payload back. Otherwise an object is
 * filled in select-list order, with LET values last. Plain columns are looked up in the row,
 * similarity items take the row's score, and aggregates, window functions and LET values are only
 * copied from the payload, so they must have been stored there under their output names
 * beforehand.
 */
#include "helvodb/exec/select_projection.h"

#include <cmath>
#include <string>
#include <string_view>

#include "helvodb/exec/aggregate_results.h"
#include "helvodb/exec/value_order.h"
#include "helvodb/exec/window_functions.h"

namespace helvodb::exec {

using helvoql::SelectColumns;

namespace {

// A top-level field, else a dotted path into nested objects.
const JsonValue* field_of(const JsonValue* payload, const std::string& name) {
  // A literal key wins over the path: with {"a.b": 1, "a": {"b": 2}} the name "a.b" gives 1, and 2
  // only if the literal key is absent.
  if (payload == nullptr || !payload->is_object()) return nullptr;
  if (const JsonValue* direct = payload->find(name)) return direct;
  return get_nested_value(*payload, name);
}

JsonValue column_value(const SearchResult& row, const std::string& name) {
  // The point id takes precedence over a payload field that is also called "id".
  if (name == "id") return JsonValue(row.point.id);
  const JsonValue* payload = row.point.payload ? &*row.point.payload : nullptr;
  if (const JsonValue* value = field_of(payload, name)) return *value;
  // Reached only when the payload has no field "vector", so such a field hides the stored vector.
  // An empty stored vector falls through to null.
  if (name == "vector" && !row.point.vector.empty()) {
    JsonArray vector;
    vector.reserve(row.point.vector.size());
    for (const float x : row.point.vector) vector.emplace_back(static_cast<double>(x));
    return JsonValue(std::move(vector));
  }
  return JsonValue();
}

JsonValue score_json(float score) {
  // JSON has no NaN or infinity, so a score that is not finite becomes null.
  return std::isfinite(score) ? JsonValue(static_cast<double>(score)) : JsonValue();
}

void copy_named(JsonObject& out, const SearchResult& row, const std::string& name) {
  // Looks up the exact key only, without the dotted path that column_value follows, because output
  // names are single keys.
  const JsonValue* payload = row.point.payload ? &*row.point.payload : nullptr;
  const JsonValue* value =
      payload != nullptr && payload->is_object() ? payload->find(name) : nullptr;
  out.set(name, value != nullptr ? *value : JsonValue());
}

}  // namespace

bool select_list_is_payload(const helvoql::Query& query) {
  const SelectColumns& columns = query.select.columns;
  return columns.get_if<SelectColumns::All>() != nullptr ||
         columns.get_if<SelectColumns::QualifiedWildcard>() != nullptr ||
         columns.get_if<SelectColumns::Aggregations>() != nullptr;
}

std::optional<JsonValue> select_list_bindings(const helvoql::Query& query,
                                              const SearchResult& row) {
  // This can be an empty optional when the point has no payload, whereas the paths below return an
  // object even if its values are null.
  if (select_list_is_payload(query)) return row.point.payload;
  const SelectColumns& columns = query.select.columns;
  JsonObject out;
  const auto add_columns = [&](const std::vector<helvoql::Column>& list) {
    for (const helvoql::Column& column : list) {
      // The alias names the output key but the lookup uses the real name: price AS p gives {"p":
      // value of price}.
      out.set(column.alias.value_or(column.name), column_value(row, column.name));
    }
  };
  if (const auto* named = columns.get_if<SelectColumns::Columns>()) {
    add_columns(named->columns);
  } else if (const auto* score = columns.get_if<SelectColumns::SimilarityScore>()) {
    out.set(score->expr.alias.value_or("similarity"), score_json(row.score));
  } else if (const auto* mixed = columns.get_if<SelectColumns::Mixed>()) {
    if (!mixed->qualified_wildcards.empty() && row.point.payload &&
        row.point.payload->is_object()) {
      // The wildcard copies the payload first, so its fields precede the listed columns. A payload
      // that is not an object contributes nothing.
      out = row.point.payload->as_object();
    }
    add_columns(mixed->columns);
    for (const helvoql::SimilarityScoreExpr& item : mixed->similarity_scores) {
      out.set(item.alias.value_or("similarity"), score_json(row.score));
    }
    for (const helvoql::AggregateFunction& aggregate : mixed->aggregations) {
      copy_named(out, row, aggregate_output_name(aggregate));
    }
    for (const helvoql::WindowFunction& window : mixed->window_functions) {
      copy_named(out, row, window_output_name(window));
    }
  }
  for (const helvoql::LetBinding& binding : query.let_bindings) {
    copy_named(out, row, binding.name);
  }
  return JsonValue(std::move(out));
}

}  // namespace helvodb::exec
