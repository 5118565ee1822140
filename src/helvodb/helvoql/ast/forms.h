#pragma once
// The JSON value forms of query trees and plans: what the plan cache prints and hashes as its key
// (two statements share a plan exactly when their forms print alike) and what EXPLAIN answers.
//
// Every field of every node is written; records are objects whose keys come out in ascending
// byte order; a variant without data is its name as a string, one with data an object whose one
// key is the variant name, one with two positional parts that object holding a two-element array.
// Numbers keep their kind (an Integer 5, an UnsignedInteger 5 and a Float 5 differ); a 32-bit
// float is widened exactly to 64 bits; a float that is not finite is null. Name-keyed maps come
// out sorted, lists in their order. Writing never fails and keeps no state.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/plan.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::helvoql {

JsonValue query_to_value(const Query& query);
JsonValue select_statement_to_value(const SelectStatement& select);
JsonValue condition_to_value(const Condition& condition);
JsonValue value_to_value(const Value& value);
JsonValue arithmetic_expr_to_value(const ArithmeticExpr& expr);
JsonValue temporal_expr_to_value(const TemporalExpr& expr);
JsonValue order_by_expr_to_value(const OrderByExpr& expr);
JsonValue aggregate_function_to_value(const AggregateFunction& function);
JsonValue vector_expr_to_value(const VectorExpr& vector);
JsonValue with_value_to_value(const WithValue& value);
JsonValue graph_pattern_to_value(const GraphPattern& pattern);

JsonValue plan_node_to_value(const PlanNode& node);
JsonValue query_plan_to_value(const QueryPlan& plan);
// The payload of EXPLAIN's one answer row: {"plan": the plan's form, "tree": `tree`}.
JsonValue explain_answer(const QueryPlan& plan, std::string_view tree);

// The same value with every object rebuilt from its members sorted by key.
JsonValue canonicalize_json_value(const JsonValue& value);

// Appends the compact text of query_to_value(query), written straight from the tree (no value is
// built): byte for byte what records/json's compact writer prints for that value.
void append_query_form_text(const Query& query, std::string& out);

// The text part of a plan-cache key: the statement's compact form and a 64-bit hash of it.
struct PlanCacheKeyText {
  std::shared_ptr<const std::string> text;
  std::uint64_t hash = 0;
};
PlanCacheKeyText plan_cache_key_text(const Query& query);

// The collections a statement reads, for the key's per-collection counters: the FROM collection,
// every JOIN table, and each compound branch's FROM and JOIN tables, sorted, without repeats.
std::vector<std::string> collect_query_collections(const Query& query);

}  // namespace helvodb::helvoql
