#pragma once
// What a MATCH row carries: the RETURN projections computed when the match is made, and the
// conversion of the finished matches into the collection's ordinary result rows.

#include <cstdint>
#include <string_view>
#include <vector>

#include "helvodb/collection/search_result.h"
#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"
#include "helvodb/exec/match_types.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::exec {

// The value at a dotted path through nested objects (exact keys), or nothing. A path of more
// than 10 segments finds nothing and logs "Property path '{}' exceeds max nesting depth of {}".
const JsonValue* resolve_payload_path(const JsonValue& object, std::string_view path);

// Sets "{alias}.{field}" to a copy of each top-level field of the node's payload object;
// nothing for a missing or unreadable payload or one that is not an object.
void project_payload_with_alias(std::string_view alias, std::uint64_t node,
                                const MatchStores& stores, JsonObject& row);

// A RETURN item read once per statement: the name its value takes and its expression.
struct ParsedReturnItem {
  std::string key;
  helvoql::ReturnExpression expression;
};
std::vector<ParsedReturnItem> parse_return_items(const std::vector<helvoql::ReturnItem>& items);

// The RETURN items of one match, in order (a later item replaces an earlier name): similarity()
// (only when enabled, always named "similarity()"), alias.property of an edge, a path's edges
// (an array, null where missing) or a node, a bare node or path variable, and "*".
JsonObject project_return_items(const MatchEnv& env, const NodeBindings& bindings,
                                const EdgeBindings& edge_bindings, const EdgePaths& edge_paths,
                                const std::vector<ParsedReturnItem>& items,
                                std::optional<float> score, bool similarity_enabled);

// One row per match in order: the node's payload (or {"_payload": it} when not an object) with
// the projections, "_bindings", and "_edge_bindings" / "_edge_paths" when there are any; the
// score, or 1 / (depth + 1) without one. Matches whose node has expired at `now_seconds` are
// dropped; an unreadable vector fails the conversion (HELVO-011).
HelvoResult<std::vector<SearchResult>> match_results_to_search_results(
    std::vector<MatchResult> results, const MatchStores& stores, std::uint64_t now_seconds);

}  // namespace helvodb::exec
