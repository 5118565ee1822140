/*
 * Turns a parsed data-change statement into collection calls, with execute_dml as the single entry
 * that picks a branch by statement kind. INSERT and UPSERT share one path: cells become JSON, JSON
 * becomes points, and the points go out in one upsert. UPDATE scans the stored points, filters
 * them on their old values and writes back whole rebuilt points, while DELETE accepts explicit ids
 * only. These paths do their value conversion first and then take the collection's statement write
 * lock around the change. Graph statements are forwarded with the graph-only lookup.
 */
#include "helvodb/exec/statement_dml.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "helvodb/exec/condition_binding.h"
#include "helvodb/exec/statement_graph.h"
#include "helvodb/exec/value_conversion.h"
#include "helvodb/exec/where_filter.h"
#include "helvodb/helvoql/ast/condition_functions.h"

namespace helvodb::exec {

using helvoql::Value;

// Converts one value without knowing its column, so column rules are left to the callers. Of these
// cases only a parameter can yield an array, which makes it the route by which a vector gets to
// parse_vector_json.
HelvoResult<JsonValue> dml_value_to_json(const Value& value,
                                         const helvoql::QueryParameters& parameters) {
  switch (value.kind()) {
    case Value::Kind::Integer:
      return JsonValue(value.get_if<Value::Integer>()->value);
    case Value::Kind::UnsignedInteger:
      return JsonValue(value.get_if<Value::UnsignedInteger>()->value);
    case Value::Kind::Float: {
      const double v = value.get_if<Value::Float>()->value;
      // JSON has no NaN or infinity, so these become null rather than an invalid number.
      return std::isfinite(v) ? JsonValue(v) : JsonValue();
    }
    case Value::Kind::String:
      return JsonValue(value.get_if<Value::String>()->value);
    case Value::Kind::Boolean:
      return JsonValue(value.get_if<Value::Boolean>()->value);
    case Value::Kind::Null:
      return JsonValue();
    case Value::Kind::Parameter: {
      const std::string& name = value.get_if<Value::Parameter>()->name;
      // The parameter is passed on with its own JSON type, so a string "7" stays a string and is
      // later refused as an id.
      if (const JsonValue* found = parameters.find(name)) return *found;
      return helvo_fail(herr::Config{"Missing query parameter: $" + name});
    }
    case Value::Kind::Temporal:
      return JsonValue(value.get_if<Value::Temporal>()->expr.evaluate());
    case Value::Kind::Subquery:
      break;
  }
  return helvo_fail(query_error("Subquery values are not supported in INSERT/UPDATE"));
}

// Only the outer shape is tested here. A text such as "[1, 2]" or a null is refused, while an
// empty array passes on to convert_vector_json.
HelvoResult<std::vector<float>> parse_vector_json(const JsonValue& value) {
  if (!value.is_array()) return helvo_fail(query_error("'vector' must be an array of numbers"));
  return convert_vector_json(value.as_array());
}

// Works on a copy of the payload, so the stored point stays unchanged. The id is set last and wins
// over a payload key of the same name: point 3 with payload {"id": 7} is tested as id 3.
bool point_matches_filter(const Point& point, const helvodb::Condition& filter) {
  JsonObject object;
  if (point.payload && point.payload->is_object()) object = point.payload->as_object();
  object.set("id", JsonValue(point.id));
  return filter.matches(JsonValue(std::move(object)));
}

// Tests each node's kind while condition_any walks the tree. UPDATE calls this before it strips
// vector predicates, so a condition holding a search is refused as a whole instead of being
// narrowed to its metadata part.
bool has_search_predicate(const helvoql::Condition& condition) {
  return helvoql::condition_any(condition, [](const helvoql::Condition& node) {
    switch (node.kind()) {
      case helvoql::Condition::Kind::VectorSearch:
      case helvoql::Condition::Kind::VectorFusedSearch:
      case helvoql::Condition::Kind::SparseVectorSearch:
      case helvoql::Condition::Kind::Similarity:
      case helvoql::Condition::Kind::GraphMatch:
        return true;
      default:
        return false;
    }
  });
}

namespace {

// Copies the points instead of moving them, because the callers hand the same points to upsert
// afterwards. Fields of the row other than id, vector and payload keep their defaults.
Rows answer_rows(const std::vector<Point>& points) {
  Rows rows;
  rows.reserve(points.size());
  for (const Point& point : points) {
    SearchResult row;
    row.point.id = point.id;
    row.point.vector = point.vector;
    row.point.payload = point.payload;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Serves INSERT and UPSERT alike. The returned rows are built from the statement's own values, not
// read back from the collection.
HelvoResult<Rows> execute_insert(const helvoql::InsertStatement& insert,
                                 const helvoql::QueryParameters& parameters,
                                 const DmlCollections& collections) {
  auto collection = TAVLO_TRY(collections.any(insert.table));
  const bool metadata_only = collection.config().metadata_only;

  std::vector<Point> points;
  points.reserve(insert.rows.size());
  for (const auto& row : insert.rows) {
    std::optional<std::uint64_t> id;
    std::optional<std::vector<float>> vector;
    JsonObject payload;
    // Bounds the index for both lists. With three columns and two cells the third column stays
    // unset, and if that was 'id' the check after the loop fails the statement.
    const std::size_t pairs = std::min(insert.columns.size(), row.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::string& column = insert.columns[i];
      auto json = TAVLO_TRY(dml_value_to_json(row[i], parameters));
      if (column == "vector") {
        auto parsed = TAVLO_TRY(parse_vector_json(json));
        vector = std::move(parsed);
      } else if (column == "id") {
        // Only an unsigned JSON integer is taken as an id. A signed one gets the range message,
        // and a float such as 7.0, a text or a null gets the type message.
        if (json.type() == JsonValue::Type::unsigned_integer) {
          id = json.as_unsigned();
        } else if (json.type() == JsonValue::Type::signed_integer) {
          return helvo_fail(query_error("id must be >= 0"));
        } else {
          return helvo_fail(query_error("id must be an integer"));
        }
      } else {
        // Other columns go to the payload; 'id' and 'vector' are kept out of it and live in the
        // point's own fields.
        payload.set(column, std::move(json));
      }
    }
    if (!id) return helvo_fail(query_error("INSERT requires integer 'id' column"));
    if (metadata_only) {
      if (vector) {
        return helvo_fail(query_error("INSERT on metadata-only collection cannot set 'vector'"));
      }
      // An empty vector stands in for the absent one, so the dereference below is valid on both
      // branches.
      vector.emplace();
    } else if (!vector) {
      return helvo_fail(query_error("INSERT on vector collection requires 'vector' column"));
    }
    Point point;
    point.id = *id;
    point.vector = std::move(*vector);
    point.payload = JsonValue(std::move(payload));
    points.push_back(std::move(point));
  }
  // Must come before the upsert, which moves the points away.
  Rows rows = answer_rows(points);
  // Taken this late because the row conversion above works on the statement and its parameters,
  // not on stored points.
  std::lock_guard lock(*collection.statement_write_lock);
  TAVLO_TRY(collection.upsert(std::move(points)));
  return rows;
}

// Reads, filters and rewrites points in memory, then writes them in one upsert. A failure during
// the rebuild returns before that write, so no point is changed by it.
HelvoResult<Rows> execute_update(const helvoql::UpdateStatement& update,
                                 const helvoql::QueryParameters& parameters,
                                 const DmlCollections& collections) {
  auto collection = TAVLO_TRY(collections.any(update.table));
  // Values are converted once and reused for each matching point, so a missing parameter fails
  // before the lock is taken or a point is read.
  std::vector<std::pair<std::string, JsonValue>> assignments;
  assignments.reserve(update.assignments.size());
  for (const auto& assignment : update.assignments) {
    auto json = TAVLO_TRY(dml_value_to_json(assignment.value, parameters));
    assignments.emplace_back(assignment.column, std::move(json));
  }
  // Checked up front, so the statement fails even when no point would match.
  for (const auto& assignment : assignments) {
    if (assignment.first == "id") {
      return helvo_fail(query_error("UPDATE cannot modify primary key column 'id'"));
    }
  }
  // Left empty when there is no WHERE, in which case each unexpired point is rewritten.
  std::optional<helvodb::Condition> filter;
  if (update.where_clause) {
    if (has_search_predicate(*update.where_clause)) {
      return helvo_fail(
          query_error("UPDATE WHERE supports metadata predicates only (no similarity/NEAR/MATCH)"));
    }
    // Parameters are bound first, so the filter built below holds concrete values.
    auto bound = TAVLO_TRY(bind_condition_params(*update.where_clause, parameters));
    auto metadata = helvoql::strip_vector_predicates(bound);
    if (!metadata) return helvo_fail(query_error("UPDATE WHERE produced empty metadata filter"));
    filter = to_filter_condition(*metadata);
  }

  // The read, the rebuild and the write happen under the statement write lock, so another
  // statement's write to these points cannot land in between and be overwritten.
  std::lock_guard lock(*collection.statement_write_lock);
  // The shared payload lock covers just the copying of the ids and is released before the points
  // are fetched and written.
  std::vector<std::uint64_t> ids;
  {
    auto payload_lock = collection.payload_storage->lock_shared();
    ids = collection.payload_storage->get()->ids();
  }
  const auto fetched = collection.get_points_unexpired(ids);
  const bool metadata_only = collection.config().metadata_only;
  std::vector<Point> rewritten;
  for (const auto& slot : fetched) {
    // An id without a live point has an empty slot and is skipped.
    if (!slot) continue;
    const Point& old = *slot;
    // The filter sees the old values: SET price = 5 WHERE price > 10 matches a point priced 12,
    // whatever the new price is.
    if (filter && !point_matches_filter(old, *filter)) continue;
    JsonObject payload;
    // Starts from the old payload so that columns not named in SET survive. A payload that is not
    // an object is replaced by a new one.
    if (old.payload && old.payload->is_object()) payload = old.payload->as_object();
    std::vector<float> vector = old.vector;
    // Assignments apply in the order written, so a column set twice keeps the last value. The
    // vector checks sit inside this loop and thus run for matching points only.
    for (const auto& [column, value] : assignments) {
      if (column == "vector") {
        if (metadata_only) {
          return helvo_fail(query_error("UPDATE on metadata-only collection cannot set 'vector'"));
        }
        auto parsed = TAVLO_TRY(parse_vector_json(value));
        vector = std::move(parsed);
      } else {
        payload.set(column, value);
      }
    }
    // Points of a metadata-only collection are written with an empty vector, as execute_insert
    // does.
    if (metadata_only) vector.clear();
    Point point;
    point.id = old.id;
    point.vector = std::move(vector);
    point.payload = JsonValue(std::move(payload));
    rewritten.push_back(std::move(point));
  }
  // Nothing matched, so no write is issued and the answer is empty.
  if (rewritten.empty()) return Rows{};
  Rows rows = answer_rows(rewritten);
  TAVLO_TRY(collection.upsert(std::move(rewritten)));
  return rows;
}

// Takes its ids straight from the WHERE and scans no points. The answer has no rows, so it doesn't
// tell how many points were removed.
HelvoResult<Rows> execute_delete(const helvoql::DeleteStatement& statement,
                                 const DmlCollections& collections) {
  constexpr std::string_view kShape = "DELETE WHERE must use 'id = N' or 'id IN (N1, N2, ...)'";
  std::vector<Value> values;
  const helvoql::Condition& where = statement.where_clause;
  // Another operator on id, such as id > 5, gets its own message; other columns, AND/OR trees and
  // NOT IN fall through to the general shape message.
  if (const auto* comparison = where.get_if<helvoql::Comparison>();
      comparison != nullptr && comparison->column == "id") {
    if (comparison->op != helvoql::CompareOp::Eq) {
      return helvo_fail(query_error("DELETE WHERE id must use '=' operator"));
    }
    values.push_back(comparison->value);
  } else if (const auto* in = where.get_if<helvoql::InCondition>();
             in != nullptr && in->column == "id" && !in->negated) {
    values = in->values;
  } else {
    return helvo_fail(query_error(std::string(kShape)));
  }
  // Converted before the table lookup, so with both a bad id and an unknown table the id error is
  // the one reported.
  auto ids = TAVLO_TRY(convert_id_values(values));
  auto collection = TAVLO_TRY(collections.any(statement.table));
  std::lock_guard lock(*collection.statement_write_lock);
  TAVLO_TRY(collection.delete_points(ids));
  return Rows{};
}

}  // namespace

HelvoResult<Rows> execute_dml(const helvoql::DmlStatement& statement,
                              const helvoql::QueryParameters& parameters,
                              const DmlCollections& collections) {
  using Kind = helvoql::DmlStatement::Kind;
  switch (statement.kind()) {
    case Kind::Insert:
      // INSERT and UPSERT are picked by position, 0 and 1, because both feed the same function;
      // std::get by type does not compile when a type occurs twice in a variant.
      return execute_insert(std::get<0>(statement.node), parameters, collections);
    case Kind::Upsert:
      return execute_insert(std::get<1>(statement.node), parameters, collections);
    case Kind::Update:
      return execute_update(std::get<helvoql::UpdateStatement>(statement.node), parameters,
                            collections);
    case Kind::Delete:
      return execute_delete(std::get<helvoql::DeleteStatement>(statement.node), collections);
    case Kind::InsertEdge:
      return execute_insert_edge(std::get<helvoql::InsertEdgeStatement>(statement.node),
                                 collections.graph);
    case Kind::InsertNode:
      return execute_insert_node(std::get<helvoql::InsertNodeStatement>(statement.node),
                                 collections.graph);
    case Kind::DeleteEdge:
      return execute_delete_edge(std::get<helvoql::DeleteEdgeStatement>(statement.node),
                                 collections.graph);
    case Kind::SelectEdges:
      return execute_select_edges(std::get<helvoql::SelectEdgesStatement>(statement.node),
                                  collections.graph);
  }
  // Reached only for a kind outside the cases above.
  return Rows{};
}

}  // namespace helvodb::exec
