/*
 * Measures a built statement and compares the results with fixed limits, which are inclusive: a
 * value equal to its limit passes. Condition trees are measured recursively into a depth and a
 * LIKE count, which are then combined over the main SELECT and its compound members, while MATCH
 * contributes its largest upper hop bound. All measuring is done before the depth, LIKE and
 * expansion comparisons, so their order alone decides which error is reported. The nesting guard
 * at the end is separate and takes a depth counted by its caller.
 */
#include "helvodb/helvoql/parser/query_limits.h"

#include <algorithm>
#include <string>

#include "helvodb/helvoql/parser/build_support.h"

namespace helvodb::helvoql {

namespace {

constexpr std::uint64_t kMaxConditionNesting = 256;

// Gives the limit errors built here one wording, for example "AST depth exceeded: max=64,
// actual=65".
std::unexpected<ParseError> limit_error(std::string fragment, std::uint64_t position,
                                        std::string_view what, std::uint64_t max,
                                        std::uint64_t actual) {
  return std::unexpected(ParseError{ParseErrorKind::limit, std::move(fragment),
                                    std::string(what) + " exceeded: max=" + std::to_string(max) +
                                        ", actual=" + std::to_string(actual),
                                    position});
}

}  // namespace

// AND and OR take the deeper side plus one and add up the LIKE counts; NOT and a bracketed group
// each add a level too. For a LIKE leaf AND NOT (leaf), the right side is 1 + 1 + 1 = 3, so the
// result is depth 4 with one LIKE.
ConditionMeasure condition_depth_and_like_count(const Condition& condition) {
  if (const auto* a = condition.get_if<Condition::And>()) {
    const ConditionMeasure l = condition_depth_and_like_count(*a->left);
    const ConditionMeasure r = condition_depth_and_like_count(*a->right);
    return {1 + std::max(l.depth, r.depth), l.like_count + r.like_count};
  }
  if (const auto* o = condition.get_if<Condition::Or>()) {
    const ConditionMeasure l = condition_depth_and_like_count(*o->left);
    const ConditionMeasure r = condition_depth_and_like_count(*o->right);
    return {1 + std::max(l.depth, r.depth), l.like_count + r.like_count};
  }
  if (const auto* n = condition.get_if<Condition::Not>()) {
    const ConditionMeasure inner = condition_depth_and_like_count(*n->inner);
    return {1 + inner.depth, inner.like_count};
  }
  if (const auto* g = condition.get_if<Condition::Group>()) {
    const ConditionMeasure inner = condition_depth_and_like_count(*g->inner);
    return {1 + inner.depth, inner.like_count};
  }
  if (condition.get_if<LikeCondition>() != nullptr) return {1, 1};
  return {1, 0};
}

std::expected<void, ParseError> check_query_limits(const QueryLimits& limits, const Query& query,
                                                   std::string_view text) {
  if (text.size() > limits.max_query_length) {
    return limit_error(first_characters(text, 128), limits.max_query_length, "Query length",
                       limits.max_query_length, text.size());
  }
  // Starts at depth 0 with no LIKEs, so a statement without any WHERE passes both checks.
  ConditionMeasure where;
  if (query.select.where_clause) where = condition_depth_and_like_count(*query.select.where_clause);
  if (query.compound) {
    // Depth takes the maximum over the members but LIKEs are summed. Three SELECTs with three
    // LIKEs each total 9 and break the default budget of 8, although each would pass alone.
    for (const auto& [op, select] : query.compound->operations) {
      if (!select.where_clause) continue;
      const ConditionMeasure m = condition_depth_and_like_count(*select.where_clause);
      where.depth = std::max(where.depth, m.depth);
      where.like_count += m.like_count;
    }
  }
  std::uint64_t expansion = 0;
  if (query.match_clause) {
    for (const GraphPattern& pattern : query.match_clause->patterns) {
      for (const RelationshipPattern& rel : pattern.relationships) {
        // Only the upper bound counts, and the largest one wins: ranges ending at 5 and 10 give
        // 10, not 15. A bare "*" has the upper bound 4294967295 and so exceeds the default limit
        // of 32. A relationship without a range adds nothing.
        if (rel.range) expansion = std::max<std::uint64_t>(expansion, rel.range->second);
      }
    }
  }
  if (where.depth > limits.max_where_depth) {
    return limit_error("WHERE", 0, "AST depth", limits.max_where_depth, where.depth);
  }
  if (where.like_count > limits.max_like_conditions) {
    return limit_error("LIKE/ILIKE", 0, "LIKE/ILIKE budget", limits.max_like_conditions,
                       where.like_count);
  }
  if (expansion > limits.max_graph_expansion) {
    return limit_error("MATCH", 0, "Graph expansion", limits.max_graph_expansion, expansion);
  }
  return {};
}

std::expected<void, ParseError> check_condition_nesting(std::uint64_t depth,
                                                        std::string_view node_text) {
  // Depth 256 still passes and 257 is the first to fail.
  if (depth > kMaxConditionNesting) {
    return builder_error("Condition nesting too deep", std::string(node_text));
  }
  return {};
}

}  // namespace helvodb::helvoql
