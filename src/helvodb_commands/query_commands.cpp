// The query language's commands: "query" runs one HelvoQL statement, "train_pq" the TRAIN
// QUANTIZER statement it builds.

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "helvodb/database/database.h"
#include "helvodb/exec/match_projection.h"
#include "helvodb/exec/select_projection.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "helvodb_commands/answers.h"
#include "helvodb_commands/command_families.h"
#include "helvodb_commands/command_helpers.h"
#include "records/json/writer.h"

namespace tavlo::helvodb_commands {

namespace {

using helvodb::Database;
namespace helvoql = helvodb::helvoql;

constexpr std::uint64_t kMaxParam =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

CommandReply train_pq(CommandContext& call) {
  auto request = call.read<TrainPqRequest>("request");
  if (!request) return std::move(request).error();
  // TRAIN QUANTIZER with "m", "k" and, for OPQ, "type" "opq"; every other parameter keeps the
  // statement's default, so a trained collection is refused (no "force").
  helvoql::TrainStatement train;
  train.collection = request->collection;
  if (request->m) {
    train.params.emplace("m", helvoql::WithValue::Integer{
                                  static_cast<std::int64_t>(std::min(*request->m, kMaxParam))});
  }
  if (request->k) {
    train.params.emplace("k", helvoql::WithValue::Integer{
                                  static_cast<std::int64_t>(std::min(*request->k, kMaxParam))});
  }
  if (request->opq.value_or(false)) train.params.emplace("type", helvoql::WithValue::String{"opq"});
  helvoql::Query query;
  query.train = std::move(train);
  return answer(call.with_database([&](Database& db) -> HelvoDbResult<std::string> {
    if (auto trained = db.execute_query(query, {}); !trained) {
      return std::unexpected(as_invalid_config(trained.error(), "PQ training failed: "));
    }
    return std::string("\"PQ training complete\"");
  }));
}

bool holds_vector_search(const helvoql::Condition& c) {
  using K = helvoql::Condition::Kind;
  switch (c.kind()) {
    case K::VectorSearch:
    case K::VectorFusedSearch:
    case K::SparseVectorSearch:
      return true;
    case K::And: {
      const auto& a = std::get<helvoql::Condition::And>(c.node);
      return holds_vector_search(*a.left) || holds_vector_search(*a.right);
    }
    case K::Or: {
      const auto& o = std::get<helvoql::Condition::Or>(c.node);
      return holds_vector_search(*o.left) || holds_vector_search(*o.right);
    }
    case K::Not:
      return holds_vector_search(*std::get<helvoql::Condition::Not>(c.node).inner);
    case K::Group:
      return holds_vector_search(*std::get<helvoql::Condition::Group>(c.node).inner);
    default:
      return false;
  }
}

bool has_aggregates(const helvoql::SelectColumns& columns) {
  if (std::holds_alternative<helvoql::SelectColumns::Aggregations>(columns.node)) return true;
  const auto* mixed = std::get_if<helvoql::SelectColumns::Mixed>(&columns.node);
  return mixed != nullptr && !mixed->aggregations.empty();
}

// Aggregates over a collection (with GROUP BY only when WHERE holds no vector search) answer one
// row whose column data is the aggregation's result; everything else runs as a statement and
// answers its rows. The rows are appended to `out` as the answer's list, each written once
// from the statement's result.
HelvoDbResult<void> run_query_command(Database& db, const Database::ParsedStatement& statement,
                                      const helvoql::QueryParameters& params, std::string& out) {
  const helvoql::Query& query = statement.query();
  const helvoql::SelectStatement& select = query.select;
  const bool aggregates = has_aggregates(select.columns);
  const bool general =
      (!aggregates && !select.group_by) ||
      (select.group_by && select.where_clause && holds_vector_search(*select.where_clause)) ||
      select.from.empty();
  if (general) {
    // A row carries the columns its select list names: for `*` and the like its payload, as
    // it is. A MATCH writes its rows here as it answers them, without result rows between.
    const bool whole = helvodb::exec::select_list_is_payload(query);
    records::json::TextAppender text(out);
    text.put('[');
    struct RowHeads {
      QueryRowWriter writer;
      std::size_t written = 0;
    } heads{QueryRowWriter(text)};
    QueryRowWriter& writer = heads.writer;
    helvodb::exec::MatchRowText match_text;
    match_text.out = &text;
    match_text.context = &heads;
    match_text.begin_row = [](void* context, records::json::TextAppender& row,
                              std::uint64_t node_id, float score) {
      auto& h = *static_cast<RowHeads*>(context);
      if (h.written++ != 0) row.put(',');
      h.writer.head(node_id, score, std::nullopt, score);
    };
    match_text.end_row = ",\"columnData\":null}";
    auto rows =
        db.execute_query(statement, params, whole && query.match_clause ? &match_text : nullptr);
    if (!rows) return std::unexpected(HelvoDbError(std::move(rows).error()));
    if (match_text.written) {
      text.put(']');
      return {};
    }
    const std::size_t start = text.size();
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const helvodb::SearchResult& r = (*rows)[i];
      if (i != 0) text.put(',');
      // Room for every row at the first row's size, so a long answer is not copied as it grows.
      if (i == 1) text.reserve((text.size() - start) * rows->size() * 9 / 8 + 64);
      std::optional<JsonValue> projected;
      if (!whole) projected = helvodb::exec::select_list_bindings(query, r);
      const std::optional<JsonValue>& bindings = whole ? r.point.payload : projected;
      writer.row(r.point.id, r.score, std::nullopt, r.score, bindings ? &*bindings : nullptr,
                 nullptr);
    }
    text.put(']');
    return {};
  }
  auto collection = require_vector_collection(db, select.from);
  if (!collection) return std::unexpected(std::move(collection).error());
  // The statement entry answers an aggregation as rows, one per group (one without GROUP BY),
  // each holding its group's object; the command answers the aggregation's value itself: that
  // object, or with GROUP BY the array of every group's object in the engine's order.
  auto rows = db.execute_query(statement, params);
  if (!rows) return std::unexpected(as_invalid_config(rows.error(), "Aggregation error: "));
  const auto group_object = [](auto& r) {
    return r.point.payload ? std::move(*r.point.payload) : JsonValue(records::json::Object{});
  };
  QueryResultRow row;
  if (select.group_by) {
    records::json::Array groups;
    groups.reserve(rows->size());
    for (auto& r : *rows) groups.push_back(group_object(r));
    row.column_data = JsonValue(std::move(groups));
  } else {
    row.column_data =
        rows->empty() ? JsonValue(records::json::Object{}) : group_object(rows->front());
  }
  append_query_rows(out, std::span<const QueryResultRow>(&row, 1));
  return {};
}

CommandReply query(CommandContext& call) {
  auto request = call.read<QueryRequest>("request");
  if (!request) return std::move(request).error();
  const auto start = std::chrono::steady_clock::now();
  const helvoql::QueryParameters params = request->params.as_object();
  std::string out = "{\"results\":";
  // The database parses the text through its parse cache (a text sent again skips the parser)
  // and keys the statement's plan by it.
  auto written = call.with_database([&](Database& db) -> HelvoDbResult<void> {
    auto parsed = db.parse_statement(request->query);
    if (!parsed) {
      return std::unexpected(
          HelvoDbError(dberr::InvalidConfig{"HelvoQL parse error: " + parsed.error().to_string()}));
    }
    return run_query_command(db, *parsed, params, out);
  });
  if (!written) return error_reply(std::move(written).error());
  out += ",\"timingMs\":";
  records::json::append_f64(out, elapsed_ms(start));
  out += '}';
  return json_reply(std::move(out));
}

}  // namespace

void register_query_commands(CommandTable& table) {
  table.add("train_pq", train_pq);
  table.add("query", query);
}

}  // namespace tavlo::helvodb_commands
