#pragma once
// The answer records of the database's commands, written as compact JSON: collection
// descriptions, points, search responses, query rows, traversal rows, edges, index entries and
// guard-rail limits. Floats are written by their shortest digits with a fractional part (2.0),
// a float that is not finite as null; stored JSON values as they are held (object keys in
// ascending byte order).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/collection/index_listing.h"
#include "helvodb/collection/search_result.h"
#include "helvodb/core/graph_edge.h"
#include "helvodb/core/guardrails.h"
#include "helvodb/core/point_forms.h"
#include "helvodb/core/traversal.h"
#include "records/json/value.h"
#include "records/json/writer.h"

namespace tavlo::helvodb_commands {

struct CollectionInfo {
  std::string name;
  std::uint64_t dimension = 0;
  std::string metric;
  std::uint64_t count = 0;
  std::string storage_mode;
};
// {"name","dimension","metric","count","storageMode"}, and "warnings" (a list of texts) when
// `warnings` holds any: what the collection's open could not keep, each naming its file.
std::string collection_info_response(const CollectionInfo& info,
                                     const std::vector<std::string>& warnings = {});
void append_collection_info(std::string& out, const CollectionInfo& info,
                            const std::vector<std::string>& warnings = {});

// {"id","vector","payload"}
void append_point_output(std::string& out, const helvodb::Point& point);

// One search result as the UI sees it.
struct SearchResultRow {
  std::uint64_t id = 0;
  float score = 0;
  std::optional<records::json::Value> payload;
};
std::vector<SearchResultRow> to_search_rows(std::vector<helvodb::SearchResult> results);

// Milliseconds since `start` as a float.
double elapsed_ms(std::chrono::steady_clock::time_point start);
// {"results":[{"id","score","payload"}...],"timingMs"}; `id` a JSON number.
void append_search_response(std::string& out, std::span<const SearchResultRow> rows,
                            double timing_ms);
std::string search_response(std::span<const SearchResultRow> rows, double timing_ms);

struct QueryResultRow {
  std::uint64_t node_id = 0;
  std::optional<float> vector_score;
  std::optional<float> graph_score;
  float fused_score = 0;
  std::optional<records::json::Value> bindings;
  std::optional<records::json::Value> column_data;
};
// A search result as a query row: its id, score twice, its payload as bindings.
QueryResultRow to_query_result_row(const helvodb::SearchResult& result);
// [{"nodeId","vectorScore","graphScore","fusedScore","bindings","columnData"}...]
void append_query_rows(std::string& out, std::span<const QueryResultRow> rows);
// One element of that list written from its parts in place (null pointers write null), so a
// statement's rows are written without first being copied into query rows.
void append_query_row(std::string& out, std::uint64_t node_id, std::optional<float> vector_score,
                      std::optional<float> graph_score, float fused_score,
                      const records::json::Value* bindings,
                      const records::json::Value* column_data);
// Query rows written one after another through one appender (the text append_query_row
// writes): a score equal to the one written before copies its digits.
class QueryRowWriter {
 public:
  explicit QueryRowWriter(records::json::TextAppender& out) : out_(out) {}
  void row(std::uint64_t node_id, std::optional<float> vector_score,
           std::optional<float> graph_score, float fused_score,
           const records::json::Value* bindings, const records::json::Value* column_data);
  // The row's fields before its bindings, up to and including the "bindings" key: its
  // bindings and then `,"columnData":...}` follow.
  void head(std::uint64_t node_id, std::optional<float> vector_score,
            std::optional<float> graph_score, float fused_score);

 private:
  void score(std::optional<float> value);

  records::json::TextAppender& out_;
  // The text head writes after the node id, and the scores it was written for: a statement's
  // rows mostly repeat it whole.
  std::string tail_;
  std::array<std::uint64_t, 3> tail_scores_{};
  bool tail_known_ = false;
  std::uint32_t last_bits_ = 0;
  std::uint8_t last_size_ = 0;  // 0: no score written yet
  char last_[24] = {};
};

// [{"targetId","depth","path"}...]
std::string traversal_rows_json(std::span<const helvodb::TraversalResult> rows);
// [{"id","source","target","label","properties"}...]
std::string edges_json(std::span<const helvodb::GraphEdge> edges);
// [{"label","property","indexType","cardinality","memoryBytes"}...]
std::string index_entries_json(std::span<const helvodb::IndexInfo> entries);
// {"maxDepth",...,"circuitRecoverySeconds"}
std::string guardrail_limits_json(const helvodb::GuardrailLimits& limits);

}  // namespace tavlo::helvodb_commands
