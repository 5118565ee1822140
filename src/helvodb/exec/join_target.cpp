/*
 * Turns a join's target collection into a column store keyed by point id. The pushed conditions
 * become one filter, which may pick candidate ids through an index and is then tested on each
 * fetched point. The column types are inferred from the points that pass, so filtering has to
 * finish before the schema and the store are made. The rows are then inserted against that same
 * schema.
 */
#include "helvodb/exec/join_target.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "base/error.h"
#include "helvodb/exec/where_filter.h"

namespace helvodb::exec {

using helvoql::Condition;

namespace {

// The largest point id that fits the Int key column, and the largest unsigned value that is still
// stored as Int.
constexpr std::uint64_t kMaxSignedId =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string unqualified(const std::string& column) {
  // Cuts at the first dot only, so `t.meta.lang` becomes `meta.lang` and stays a nested path.
  const auto dot = column.find('.');
  return dot == std::string::npos ? column : column.substr(dot + 1);
}

// The column type a payload value offers; nothing for null, arrays and objects.
std::optional<ColumnKind> scalar_kind(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::boolean:
      return ColumnKind::Bool;
    case JsonValue::Type::string:
      return ColumnKind::String;
    case JsonValue::Type::signed_integer:
      return ColumnKind::Int;
    case JsonValue::Type::unsigned_integer:
      // 9223372036854775807 still offers Int, and one more offers Float. insert_point_row draws
      // the line at the same value, so a cell gets the type inferred from it.
      return value.as_unsigned() <= kMaxSignedId ? ColumnKind::Int : ColumnKind::Float;
    case JsonValue::Type::floating:
      return ColumnKind::Float;
    default:
      return std::nullopt;
  }
}

}  // namespace

Condition strip_column_qualifiers(const Condition& condition) {
  Condition out = condition;
  std::visit(
      [](auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Condition::And> || std::is_same_v<T, Condition::Or>) {
          *node.left = strip_column_qualifiers(*node.left);
          *node.right = strip_column_qualifiers(*node.right);
        } else if constexpr (std::is_same_v<T, Condition::Not> ||
                             std::is_same_v<T, Condition::Group>) {
          *node.inner = strip_column_qualifiers(*node.inner);
        } else if constexpr (requires { node.column; }) {
          node.column = unqualified(node.column);
        }
      },
      out.node);
  return out;
}

ColumnStore::Schema infer_column_schema(const std::vector<Point>& points) {
  // The map keeps the columns sorted by name, so the schema does not depend on the order of
  // payload members.
  std::map<std::string, ColumnKind> columns{{"id", ColumnKind::Int}};
  for (const auto& point : points) {
    if (!point.payload || !point.payload->is_object()) continue;
    for (const auto& [name, value] : point.payload->as_object()) {
      // The key column belongs to the point id; a payload member called `id` can neither change
      // its type nor, in insert_point_row, supply its value.
      if (name == "id") continue;
      const auto kind = scalar_kind(value);
      // Null, arrays and objects offer no type, so they neither create a column nor conflict with
      // one.
      if (!kind) continue;
      const auto it = columns.find(name);
      if (it == columns.end()) {
        columns.emplace(name, *kind);
      } else if (it->second != *kind) {
        columns.erase(it);
      }
    }
  }
  ColumnStore::Schema schema;
  schema.reserve(columns.size());
  for (const auto& [name, kind] : columns) schema.emplace_back(name, ColumnType(kind));
  return schema;
}

HelvoResult<void> insert_point_row(const Point& point, const ColumnStore::Schema& schema,
                                   ColumnStore& store) {
  // Reports success without adding a row, so one oversized id does not fail the whole join.
  if (point.id > kMaxSignedId) return {};
  ColumnStore::Row row;
  row.emplace_back("id", ColumnValue::of_int(static_cast<std::int64_t>(point.id)));
  if (point.payload && point.payload->is_object()) {
    for (const auto& [name, value] : point.payload->as_object()) {
      if (name == "id") continue;
      const bool in_schema = std::any_of(schema.begin(), schema.end(),
                                         [&](const auto& column) { return column.first == name; });
      if (!in_schema) continue;
      switch (value.type()) {
        case JsonValue::Type::boolean:
          row.emplace_back(name, ColumnValue::of_bool(value.as_bool()));
          break;
        case JsonValue::Type::signed_integer:
          row.emplace_back(name, ColumnValue::of_int(value.as_signed()));
          break;
        case JsonValue::Type::unsigned_integer:
          row.emplace_back(name,
                           value.as_unsigned() <= kMaxSignedId
                               ? ColumnValue::of_int(static_cast<std::int64_t>(value.as_unsigned()))
                               : ColumnValue::of_float(static_cast<double>(value.as_unsigned())));
          break;
        case JsonValue::Type::floating:
          row.emplace_back(name, ColumnValue::of_float(value.as_double()));
          break;
        case JsonValue::Type::string:
          // The string is interned in the store that receives the row, so a row built here belongs
          // with this store alone.
          row.emplace_back(name, ColumnValue::of_string(store.intern(value.as_string())));
          break;
        case JsonValue::Type::null:
          row.emplace_back(name, ColumnValue::null());
          break;
        // An array or object can meet a column that another point's scalar created; the cell is
        // then left out of the row.
        default:
          break;
      }
    }
  }
  TAVLO_TRY(upsert_column_row(store, row));
  return {};
}

HelvoResult<ColumnStore> materialise_join_target(const Collection& target,
                                                 const std::vector<Condition>& pushed) {
  std::optional<helvodb::Condition> filter;
  if (!pushed.empty()) {
    Condition folded = pushed.front();
    for (std::size_t i = 1; i < pushed.size(); ++i) {
      folded = Condition::and_of(std::move(folded), pushed[i]);
    }
    filter = to_filter_condition(strip_column_qualifiers(folded));
  }

  std::vector<std::uint64_t> ids;
  bool listed = false;
  if (filter) {
    if (auto candidates = target.find_indexed_candidates(*filter)) {
      for (const std::uint32_t id : candidates->values()) ids.push_back(id);
      // Set even when the index finds no candidates, so an empty answer stays empty and does not
      // turn into a scan of every point.
      listed = true;
    }
  }
  if (!listed) {
    // Every point, with or without a payload (a vector point without one still has its id),
    // ascending, so the store's rows (and a RIGHT join's unmatched rows) have a stable order.
    ids = target.sorted_point_ids();
  }

  std::vector<Point> points;
  for (auto& fetched : target.get_points_unexpired(ids)) {
    if (!fetched) continue;
    if (filter) {
      // The filter sees the point id as "id", whatever the payload says.
      JsonObject fields;
      if (fetched->payload && fetched->payload->is_object()) fields = fetched->payload->as_object();
      fields.set("id", JsonValue(fetched->id));
      // Candidates from an index are tested again here, so the full condition decides in both
      // cases.
      if (!filter->matches(JsonValue(std::move(fields)))) continue;
    }
    points.push_back(std::move(*fetched));
  }

  // Only points that passed the filter shape the schema: a field found solely on rejected points
  // gets no column.
  const ColumnStore::Schema schema = infer_column_schema(points);
  auto store = TAVLO_TRY(ColumnStore::with_primary_key(schema, "id"));
  for (const auto& point : points) {
    TAVLO_TRY(insert_point_row(point, schema, store));
  }
  return std::move(store);
}

}  // namespace helvodb::exec
