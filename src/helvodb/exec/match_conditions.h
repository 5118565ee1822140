#pragma once
// The tests of one MATCH binding: a node against a node pattern, a literal against a stored JSON
// value, and a WHERE tree over the variables bound so far. Every storage read goes through the
// `MatchStores` view, whose locks the caller holds.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/graph_edge.h"
#include "helvodb/core/json_values.h"
#include "helvodb/exec/match_types.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// Property equality of node and relationship patterns: an Integer equals only a JSON integer of
// that value, an UnsignedInteger a non-negative JSON integer, a Float any number within 0.001,
// texts and booleans their own kind, Null only null; a parameter, temporal or subquery never.
bool literal_equals_json(const helvoql::Value& literal, const JsonValue& json);

// False without a payload or without a "_labels" array; else every required label must be one of
// the array's strings. No required labels: true.
bool payload_has_labels(const JsonValue* payload, const std::vector<std::string>& labels);

// The node against the pattern's labels (through "_labels") and properties. The payload is read
// only when the pattern has either; a read error is no payload.
bool node_matches_pattern(std::uint64_t node, const helvoql::NodePattern& pattern,
                          const MatchStores& stores);

// A stored value against an expected literal under an operator (null only equals Null; numbers
// by the literal's kind; texts bytewise; any other pairing is true only for != NULL).
bool compare_json_to_literal(helvoql::CompareOp op, const JsonValue& stored,
                             const helvoql::Value& expected);

// A similarity's query vector: a literal is copied; a parameter must be a JSON array, whose
// numbers are taken in order (other elements skipped). "Missing vector parameter: ${}" and
// "Parameter ${} must be a vector array" are query errors.
HelvoResult<std::vector<float>> resolve_similarity_vector(const helvoql::VectorExpr& vector,
                                                          const helvoql::QueryParameters& params);

// The edge property at a dotted path (the first segment a property name, the rest through
// nested objects), or nothing.
const JsonValue* edge_property_path(const GraphEdge& edge, std::string_view path);

// The variables of one binding; absent maps count as empty.
struct BindingView {
  std::uint64_t current_node = 0;
  const NodeBindings* bindings = nullptr;
  const EdgeBindings* edge_bindings = nullptr;
  const EdgePaths* edge_paths = nullptr;
};

// Whether the WHERE tree holds for the binding. Columns name a variable by the text before their
// first "."; an unbound prefix means the current node with the whole column as the path. Vector
// and MATCH-predicate leaves hold. Errors: unresolvable parameters, similarity vectors, filter
// conversions, and an unreadable stored vector (HELVO-011).
HelvoResult<bool> evaluate_match_condition(const MatchEnv& env, const helvoql::Condition& condition,
                                           const BindingView& binding);

}  // namespace helvodb::exec
