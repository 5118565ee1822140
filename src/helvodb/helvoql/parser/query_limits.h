#pragma once
// What a statement that parses and builds may still cost: the text length, the WHERE depth, the
// LIKE/ILIKE budget and the MATCH expansion, each inclusive. And the builders' own bound on
// how deeply they recurse into a condition tree.

#include <cstdint>
#include <expected>
#include <string_view>

#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/grammar/parse_error.h"

namespace helvodb::helvoql {

struct QueryLimits {
  std::uint64_t max_query_length = 16384;
  std::uint64_t max_where_depth = 64;
  std::uint64_t max_like_conditions = 8;
  std::uint32_t max_graph_expansion = 32;
};

// The depth of a condition tree (a leaf is 1) and how many LIKE or ILIKE leaves it holds.
struct ConditionMeasure {
  std::uint64_t depth = 0;
  std::uint64_t like_count = 0;
};
ConditionMeasure condition_depth_and_like_count(const Condition& condition);

// Measures the SELECT's WHERE (and each compound member's), and the MATCH clause's hop bounds;
// the first limit broken, in the order length, depth, LIKE budget, expansion, is the error.
std::expected<void, ParseError> check_query_limits(const QueryLimits& limits, const Query& query,
                                                   std::string_view text);

// The condition builders' recursion guard: fails above depth 256 with the node's text.
std::expected<void, ParseError> check_condition_nesting(std::uint64_t depth,
                                                        std::string_view node_text);

}  // namespace helvodb::helvoql
