#pragma once
// Testing a WHERE tree row by row, for trees a stored filter cannot answer alone (similarity
// thresholds, graph patterns): the tree tests that tell the caller what a row needs, the
// threshold rule, and the evaluation over a row with one memo per statement.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/filter/condition.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

// Whether `node` itself is a graph-match predicate.
bool is_graph_match(const helvoql::Condition& node);

// Tree tests; And and Or left side first, through Not and Group, stopping at the first hit.
bool contains_graph_match(const helvoql::Condition& condition);
bool contains_similarity(const helvoql::Condition& condition);
bool contains_or(const helvoql::Condition& condition);

// Whether `score` meets `threshold` (narrowed to 32 bits) under `op`. Equality holds within
// 0.001. A metric where smaller is closer (a distance) turns the ordering operators around.
bool similarity_threshold_holds(float score, helvoql::CompareOp op, double threshold,
                                bool higher_is_better);

// What a row test needs of its collection: the metric's distance and direction, and the point
// ids a MATCH pattern matches (the caller keeps one answer per pattern for the statement).
// A text MATCH's hits are every point of the full-text index that scores above 0 for the query,
// with that score; the environment of a collection answers them, one without text index none.
struct TextHit {
  std::uint64_t id = 0;
  float score = 0;
};
struct WhereEnvironment {
  std::function<float(std::span<const float>, std::span<const float>)> distance;
  bool higher_is_better = true;
  std::function<HelvoResult<std::vector<std::uint64_t>>(const helvoql::GraphPattern&)> match;
  std::function<std::vector<TextHit>(std::string_view)> text_hits;
};

// Whether the column's text (its text values, depth first) holds one of `terms`, tokenised as
// the full-text index tokenises; an empty column means the whole payload.
bool column_holds_term(const JsonValue* payload, const std::string& column,
                       const std::vector<std::string>& terms);

// Whether the leaf tests the point id: a comparison, IN, BETWEEN or IS NULL on "id".
bool is_id_leaf(const helvoql::Condition& node);
// Whether the tree holds a leaf that a payload filter cannot answer: a text MATCH or an "id"
// test.
bool contains_row_test(const helvoql::Condition& condition);

// The row under test, borrowed.
struct RowContext {
  const helvoql::QueryParameters* parameters = nullptr;
  std::uint64_t id = 0;
  const JsonValue* payload = nullptr;          // none: filter leaves see null
  const std::vector<float>* vector = nullptr;  // none: similarity tests are false
};

// One statement's memo: each leaf's filter conversion, made the first time the leaf is met; the
// text hits of each text MATCH; and, when a path has searched them, the hits of each NEAR leaf.
class EvaluationCache {
 public:
  struct TextMatch {
    std::vector<TextHit> hits;  // by id ascending
    std::vector<std::string> terms;
    bool indexed = false;  // without a text index only the column's terms decide
  };
  const helvodb::Condition& filter_for(const helvoql::Condition& leaf);
  const std::vector<std::uint64_t>* matches_for(const helvoql::Condition& leaf) const;
  void keep_matches(const helvoql::Condition& leaf, std::vector<std::uint64_t> ids);
  const TextMatch& text_for(const helvoql::MatchCondition& leaf,
                            const WhereEnvironment& environment);
  // The NEAR leaf's hits by id with their scores; none: the leaf holds on every row.
  const std::vector<TextHit>* near_for(const helvoql::Condition& leaf) const;
  void keep_near(const helvoql::Condition& leaf, std::vector<TextHit> hits);

 private:
  std::vector<std::pair<const helvoql::Condition*, helvodb::Condition>> filters_;
  std::vector<std::pair<const helvoql::Condition*, std::vector<std::uint64_t>>> matches_;
  std::vector<std::pair<const helvoql::MatchCondition*, TextMatch>> texts_;
  std::vector<std::pair<const helvoql::Condition*, std::vector<TextHit>>> nears_;
};

// The hit of `id` in a list sorted by id, if any.
const TextHit* find_hit(const std::vector<TextHit>& hits, std::uint64_t id);

// The WHERE tree on one row: NEAR predicates hold (the search chose the rows) unless the cache
// holds their hits, similarity tests score the row's vector, graph predicates hold when the
// pattern matched the row's id, a text MATCH holds when the row is one of its text hits and its
// column holds a query term, leaves on "id" test the point id, every other leaf is its payload
// filter; And and Or stop at the deciding side. Fails only when a similarity vector or a MATCH
// pattern fails.
HelvoResult<bool> evaluate_where(const helvoql::Condition& condition, const RowContext& row,
                                 const WhereEnvironment& environment, EvaluationCache& cache);

}  // namespace helvodb::exec
