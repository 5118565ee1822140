/*
 * Writes the answer records of the commands as JSON text by appending piece after piece to one
 * string. Keys and punctuation are fixed literals, while stored texts, numbers and values go
 * through the json appenders. An append_ function adds to the caller's string, and a function that
 * returns a string starts its own. Query rows take another path: QueryRowWriter writes them
 * through a TextAppender and remembers the text of the scores it last wrote, so one writer has to
 * serve a whole list for that memory to help.
 */
#include "helvodb_commands/answers.h"

#include <bit>
#include <cstdint>
#include <utility>

#include "records/json/writer.h"

namespace tavlo::helvodb_commands {

namespace json = records::json;
using namespace std::string_view_literals;

namespace {

// The caller has already written the key, so a missing value still has to leave text behind it;
// "null" keeps the object well formed.
void append_optional_value(std::string& out, const json::Value* v) {
  if (v != nullptr) {
    json::append_value(out, *v);
  } else {
    out += "null";
  }
}

// The conditional yields a pointer, which picks the overload above instead of calling this one
// again. The pointer leads into v and is used only during the call.
void append_optional_value(std::string& out, const std::optional<json::Value>& v) {
  append_optional_value(out, v ? &*v : nullptr);
}

}  // namespace

void append_collection_info(std::string& out, const CollectionInfo& info,
                            const std::vector<std::string>& warnings) {
  out += "{\"name\":";
  json::append_string(out, info.name);
  out += ",\"dimension\":";
  json::append_unsigned(out, info.dimension);
  out += ",\"metric\":";
  json::append_string(out, info.metric);
  out += ",\"count\":";
  json::append_unsigned(out, info.count);
  out += ",\"storageMode\":";
  json::append_string(out, info.storage_mode);
  if (!warnings.empty()) {
    out += ",\"warnings\":[";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      // The comma goes before every element but the first, so one warning gives ["a"], two give
      // ["a","b"], and none is left trailing.
      if (i != 0) out += ',';
      json::append_string(out, warnings[i]);
    }
    out += ']';
  }
  out += '}';
}

std::string collection_info_response(const CollectionInfo& info,
                                     const std::vector<std::string>& warnings) {
  std::string out;
  append_collection_info(out, info, warnings);
  return out;
}

void append_point_output(std::string& out, const helvodb::Point& point) {
  out += "{\"id\":";
  json::append_unsigned(out, point.id);
  out += ",\"vector\":[";
  for (std::size_t i = 0; i < point.vector.size(); ++i) {
    if (i != 0) out += ',';
    json::append_f32(out, point.vector[i]);
  }
  out += "],\"payload\":";
  append_optional_value(out, point.payload);
  out += '}';
}

// Takes the results by value so that payloads can be moved out of them instead of copied. The rows
// keep the order of the results, and the vectors are dropped with the argument.
std::vector<SearchResultRow> to_search_rows(std::vector<helvodb::SearchResult> results) {
  std::vector<SearchResultRow> rows;
  rows.reserve(results.size());
  for (auto& r : results) {
    // The braces fill SearchResultRow by position, so the order here must follow its fields: id,
    // score, payload.
    rows.push_back({r.point.id, r.score, std::move(r.point.payload)});
  }
  return rows;
}

// The steady clock never runs backwards, so a change of the system time cannot make the result
// negative. The double keeps fractions: 1500 microseconds give 1.5.
double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// timing_ms was measured before the call, so the time spent writing these rows is not part of it.
void append_search_response(std::string& out, std::span<const SearchResultRow> rows,
                            double timing_ms) {
  out += "{\"results\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"id\":";
    json::append_unsigned(out, rows[i].id);
    out += ",\"score\":";
    json::append_f32(out, rows[i].score);
    out += ",\"payload\":";
    append_optional_value(out, rows[i].payload);
    out += '}';
  }
  out += "],\"timingMs\":";
  json::append_f64(out, timing_ms);
  out += '}';
}

std::string search_response(std::span<const SearchResultRow> rows, double timing_ms) {
  std::string out;
  append_search_response(out, rows, timing_ms);
  return out;
}

// The result is const, so its payload is copied. graph_score and column_data stay empty and are
// later written as null; with no graph part, the fused score is simply the vector score.
QueryResultRow to_query_result_row(const helvodb::SearchResult& result) {
  QueryResultRow row;
  row.node_id = result.point.id;
  row.vector_score = result.score;
  row.fused_score = result.score;
  row.bindings = result.point.payload;
  return row;
}

void QueryRowWriter::row(std::uint64_t node_id, std::optional<float> vector_score,
                         std::optional<float> graph_score, float fused_score,
                         const json::Value* bindings, const json::Value* column_data) {
  // head stops right after the "bindings" key, so the next thing written must be a value, even if
  // only null.
  head(node_id, vector_score, graph_score, fused_score);
  if (bindings != nullptr) {
    out_.value(*bindings);
  } else {
    out_.put("null"sv);
  }
  out_.put(",\"columnData\":"sv);
  if (column_data != nullptr) {
    out_.value(*column_data);
  } else {
    out_.put("null"sv);
  }
  out_.put('}');
}

void QueryRowWriter::score(std::optional<float> value) {
  if (!value) {
    out_.put("null"sv);
    return;
  }
  // A statement's rows mostly carry one score (every row of a filter, of one depth): its digits
  // are copied, not found again.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(*value);
  // last_size_ must be tested too: the bits of 0.0 are 0, which is also the starting last_bits_,
  // so a first score of 0.0 would otherwise copy an empty text. Comparing bits instead of floats
  // keeps 0.0 and -0.0 apart.
  if (last_size_ != 0 && bits == last_bits_) {
    out_.put(last_, last_size_);
    return;
  }
  const std::size_t at = out_.size();
  out_.f32(*value);
  // The digits are read back from what was just written, then copied into last_, because the view
  // does not own them.
  const std::string_view digits = out_.written(at, out_.size());
  last_bits_ = bits;
  // A text longer than the 24 bytes of last_ is not kept; size 0 makes the next call format its
  // score afresh.
  last_size_ = digits.size() <= sizeof last_ ? static_cast<std::uint8_t>(digits.size()) : 0;
  if (last_size_ != 0) digits.copy(last_, last_size_);
}

// Everything after the node id depends on the three scores alone, so a row with the same scores as
// the one before gets that text in one piece. With a vector score of 0.5, no graph score and a
// fused score of 0.5, the tail is
// ,"vectorScore":0.5,"graphScore":null,"fusedScore":0.5,"bindings": and the second 0.5 is already
// copied from last_, which the null in between leaves alone.
void QueryRowWriter::head(std::uint64_t node_id, std::optional<float> vector_score,
                          std::optional<float> graph_score, float fused_score) {
  out_.put("{\"nodeId\":"sv);
  out_.unsigned_integer(node_id);
  // A score's bits, with a bit above them for a present one.
  const auto key = [](std::optional<float> s) {
    // A present 0.0 gives 0x100000000 and an absent score gives 0, so the two never match although
    // one is written as 0.0 and the other as null.
    return s ? (std::uint64_t{1} << 32) | std::bit_cast<std::uint32_t>(*s) : std::uint64_t{0};
  };
  const std::array<std::uint64_t, 3> scores = {key(vector_score), key(graph_score),
                                               key(fused_score)};
  if (tail_known_ && scores == tail_scores_) {
    out_.put(tail_.data(), tail_.size());
    return;
  }
  // Taken after the node id is written, so that the remembered tail holds no id and fits the next
  // row.
  const std::size_t at = out_.size();
  out_.put(",\"vectorScore\":"sv);
  score(vector_score);
  out_.put(",\"graphScore\":"sv);
  score(graph_score);
  out_.put(",\"fusedScore\":"sv);
  score(fused_score);
  out_.put(",\"bindings\":"sv);
  // The tail and its keys must be replaced together, or a later match would write the scores of
  // another row.
  tail_.assign(out_.written(at, out_.size()));
  tail_scores_ = scores;
  tail_known_ = true;
}

void append_query_row(std::string& out, std::uint64_t node_id, std::optional<float> vector_score,
                      std::optional<float> graph_score, float fused_score,
                      const json::Value* bindings, const json::Value* column_data) {
  json::TextAppender appender(out);
  // The writer lasts for this one row, so no score text carries over between calls;
  // append_query_rows shares one writer across its list.
  QueryRowWriter(appender).row(node_id, vector_score, graph_score, fused_score, bindings,
                               column_data);
}

void append_query_rows(std::string& out, std::span<const QueryResultRow> rows) {
  json::TextAppender appender(out);
  QueryRowWriter writer(appender);
  // Brackets and commas go through the same appender as the rows, which keeps them in order. An
  // empty list gives [].
  appender.put('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const QueryResultRow& r = rows[i];
    if (i != 0) appender.put(',');
    writer.row(r.node_id, r.vector_score, r.graph_score, r.fused_score,
               r.bindings ? &*r.bindings : nullptr, r.column_data ? &*r.column_data : nullptr);
  }
  appender.put(']');
}

std::string traversal_rows_json(std::span<const helvodb::TraversalResult> rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"targetId\":";
    json::append_unsigned(out, rows[i].target_id);
    out += ",\"depth\":";
    json::append_unsigned(out, rows[i].depth);
    out += ",\"path\":[";
    for (std::size_t j = 0; j < rows[i].path.size(); ++j) {
      if (j != 0) out += ',';
      json::append_unsigned(out, rows[i].path[j]);
    }
    out += "]}";
  }
  out += ']';
  return out;
}

std::string edges_json(std::span<const helvodb::GraphEdge> edges) {
  std::string out = "[";
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const helvodb::GraphEdge& e = edges[i];
    if (i != 0) out += ',';
    out += "{\"id\":";
    json::append_unsigned(out, e.id);
    out += ",\"source\":";
    json::append_unsigned(out, e.source);
    out += ",\"target\":";
    json::append_unsigned(out, e.target);
    out += ",\"label\":";
    json::append_string(out, e.label);
    out += ",\"properties\":";
    // append_value takes a Value, so the properties are wrapped in a temporary one that lives
    // until the end of this statement.
    json::append_value(out, json::Value(e.properties));
    out += '}';
  }
  out += ']';
  return out;
}

std::string index_entries_json(std::span<const helvodb::IndexInfo> entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const helvodb::IndexInfo& e = entries[i];
    if (i != 0) out += ',';
    out += "{\"label\":";
    json::append_string(out, e.label);
    out += ",\"property\":";
    json::append_string(out, e.property);
    out += ",\"indexType\":";
    json::append_string(out, e.index_type);
    out += ",\"cardinality\":";
    json::append_unsigned(out, e.cardinality);
    out += ",\"memoryBytes\":";
    json::append_unsigned(out, e.memory_bytes);
    out += '}';
  }
  out += ']';
  return out;
}

std::string guardrail_limits_json(const helvodb::GuardrailLimits& l) {
  std::string out = "{\"maxDepth\":";
  json::append_unsigned(out, l.max_depth);
  out += ",\"maxCardinality\":";
  json::append_unsigned(out, l.max_cardinality);
  out += ",\"memoryLimitBytes\":";
  json::append_unsigned(out, l.memory_limit_bytes);
  out += ",\"timeoutMs\":";
  json::append_unsigned(out, l.timeout_ms);
  out += ",\"rateLimitQps\":";
  json::append_unsigned(out, l.rate_limit_qps);
  out += ",\"circuitFailureThreshold\":";
  json::append_unsigned(out, l.circuit_failure_threshold);
  out += ",\"circuitRecoverySeconds\":";
  json::append_unsigned(out, l.circuit_recovery_seconds);
  out += '}';
  return out;
}

}  // namespace tavlo::helvodb_commands
