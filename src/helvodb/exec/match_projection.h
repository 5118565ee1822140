#pragma once
// What a MATCH row answers: the conversion of the finished matches into the collection's
// ordinary result rows, with their RETURN projections made as each row is written.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "helvodb/collection/search_result.h"
#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/exec/match_types.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/parser/build_support.h"
#include "records/json/writer.h"

namespace helvodb::exec {

// The value at a dotted path through nested objects (exact keys), or nothing. A path of more
// than 10 segments finds nothing and logs "Property path '{}' exceeds max nesting depth of {}".
const JsonValue* resolve_payload_path(const JsonValue& object, std::string_view path);

// Appends "{alias}.{field}" with a copy of each top-level field of the node's payload object;
// nothing for a missing payload or one that is not an object.
void project_payload_with_alias(std::string_view alias, const JsonValue* payload,
                                std::vector<JsonMember>& row);

// A RETURN item read once per statement: the name its value takes and its expression.
struct ParsedReturnItem {
  std::string key;
  helvoql::ReturnExpression expression;
};
std::vector<ParsedReturnItem> parse_return_items(const std::vector<helvoql::ReturnItem>& items);

// The RETURN items of one match appended in order (a later item replaces an earlier name once
// the members are sorted): similarity() (only for a row a vector search found, always named
// "similarity()"), alias.property of an edge, a path's edges (an array, null where missing) or
// a node, a bare node or path variable, and "*". `payload_of` reads a node's payload (null: none).
void project_return_items(const MatchEnv& env, const MatchResult& match,
                          const std::vector<ParsedReturnItem>& items,
                          const std::function<const JsonValue*(std::uint64_t)>& payload_of,
                          std::vector<JsonMember>& out);

// One row per match in order: the node's payload (or {"_payload": it} when not an object) with
// the RETURN projections, "_bindings", and "_edge_bindings" / "_edge_paths" when there are any;
// the score, or 1 / (depth + 1) without one. Matches whose node has expired at `now_seconds`
// are dropped; an unreadable vector fails the conversion (HELVO-011).
HelvoResult<std::vector<SearchResult>> match_results_to_search_results(
    std::vector<MatchResult> results, const MatchEnv& env,
    const std::vector<helvoql::ReturnItem>& return_items, std::uint64_t now_seconds);

// A MATCH statement's rows written straight into its caller's answer text instead of being
// made into result rows: for each row `begin_row` writes what precedes the row's object (called
// with `context`, the caller's; a plain function, as it runs once per row), then the object is
// written (the text of the payload match_results_to_search_results gives the row, byte for
// byte), then `end_row`. `written` is set once a statement has answered here.
struct MatchRowText {
  tavlo::records::json::TextAppender* out = nullptr;
  void (*begin_row)(void* context, tavlo::records::json::TextAppender& out, std::uint64_t node_id,
                    float score) = nullptr;
  void* context = nullptr;
  std::string_view end_row;
  bool written = false;
};

// The rows match_results_to_search_results would answer, in order, the first `cap` of them
// written to `text`; answers how many it would answer (expired nodes dropped), and fails as it
// does.
HelvoResult<std::size_t> write_match_rows(const std::vector<MatchResult>& results,
                                          const MatchEnv& env,
                                          const std::vector<helvoql::ReturnItem>& return_items,
                                          std::uint64_t now_seconds, std::uint64_t cap,
                                          MatchRowText& text);

}  // namespace helvodb::exec
