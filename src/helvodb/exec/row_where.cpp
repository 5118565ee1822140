/*
 * Tests a WHERE tree against one row at a time, recursing through And, Or, Not and Group down to
 * leaves that read the row's id, payload or vector. Filter conversions, text hits and pattern
 * matches go into the EvaluationCache, so rows tested with the same cache share them instead of
 * computing them again. The cache finds an entry by the address of its leaf, so the tree must stay
 * alive and in place for as long as the cache is used. Id and hit lists are sorted when they are
 * stored, because the row test looks them up by binary search.
 */
#include "helvodb/exec/row_where.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "helvodb/exec/value_order.h"
#include "helvodb/exec/where_filter.h"
#include "helvodb/helvoql/ast/condition_functions.h"
#include "helvodb/text/bm25_index.h"
#include "helvodb/text/tokenizer.h"

namespace helvodb::exec {

using helvoql::CompareOp;
using helvoql::Condition;

namespace {

bool is_similarity(const Condition& node) { return node.kind() == Condition::Kind::Similarity; }
bool is_or(const Condition& node) { return node.kind() == Condition::Kind::Or; }

}  // namespace

bool is_graph_match(const Condition& node) { return node.kind() == Condition::Kind::GraphMatch; }

bool contains_graph_match(const Condition& condition) {
  return helvoql::condition_any(condition, is_graph_match);
}

bool contains_similarity(const Condition& condition) {
  return helvoql::condition_any(condition, is_similarity);
}

// An Or anywhere is found when the walk reaches it, so walking through Or as well answers the
// same as stopping there.
bool contains_or(const Condition& condition) { return helvoql::condition_any(condition, is_or); }

bool similarity_threshold_holds(float score, CompareOp op, double threshold,
                                bool higher_is_better) {
  constexpr float kEqualWithin = 0.001F;
  // Narrowing puts the threshold in the score's own precision. As a double, 0.7 lies slightly
  // above 0.7F, so without this a score of 0.7F would fail >= 0.7.
  const auto t = static_cast<float>(threshold);
  switch (op) {
    case CompareOp::Eq:
      return std::fabs(score - t) < kEqualWithin;
    case CompareOp::NotEq:
      return std::fabs(score - t) >= kEqualWithin;
    case CompareOp::Gt:
      // With a distance, > 0.5 accepts a score of 0.3: "more similar than" means "nearer than".
      return higher_is_better ? score > t : score < t;
    case CompareOp::Gte:
      return higher_is_better ? score >= t : score <= t;
    case CompareOp::Lt:
      return higher_is_better ? score < t : score > t;
    case CompareOp::Lte:
      return higher_is_better ? score <= t : score >= t;
  }
  return false;
}

// The reference points into a vector that grows, so it is good only until another leaf is
// converted. evaluate_where uses it at once and does not hold it across a recursive call.
const helvodb::Condition& EvaluationCache::filter_for(const Condition& leaf) {
  for (const auto& [node, filter] : filters_) {
    if (node == &leaf) return filter;
  }
  filters_.emplace_back(&leaf, to_filter_condition(leaf));
  return filters_.back().second;
}

// Null means that no answer is stored for the pattern yet. An empty list is an answer: the pattern
// ran and matched no point, and it is not run again.
const std::vector<std::uint64_t>* EvaluationCache::matches_for(const Condition& leaf) const {
  for (const auto& [node, ids] : matches_) {
    if (node == &leaf) return &ids;
  }
  return nullptr;
}

void EvaluationCache::keep_matches(const Condition& leaf, std::vector<std::uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  matches_.emplace_back(&leaf, std::move(ids));
}

// Tokenises the leaf's query on first use and leaves the terms sorted and without repeats, the
// order column_holds_term needs. The reference is good until the text of another leaf is added.
const EvaluationCache::TextMatch& EvaluationCache::text_for(const helvoql::MatchCondition& leaf,
                                                            const WhereEnvironment& environment) {
  for (const auto& [node, text] : texts_) {
    if (node == &leaf) return text;
  }
  TextMatch text;
  text.terms = tokenize_text(leaf.query);
  std::ranges::sort(text.terms);
  const auto [first, last] = std::ranges::unique(text.terms);
  text.terms.erase(first, last);
  // The flag separates an index that found nothing, where every row fails, from an environment
  // that has no index to ask.
  if (environment.text_hits) {
    text.indexed = true;
    text.hits = environment.text_hits(leaf.query);
    std::ranges::sort(text.hits, {}, &TextHit::id);
  }
  texts_.emplace_back(&leaf, std::move(text));
  return texts_.back().second;
}

// An empty stored list differs from null here as well: the search ran and found nothing, so the
// leaf fails on every row.
const std::vector<TextHit>* EvaluationCache::near_for(const Condition& leaf) const {
  for (const auto& [node, hits] : nears_) {
    if (node == &leaf) return &hits;
  }
  return nullptr;
}

void EvaluationCache::keep_near(const Condition& leaf, std::vector<TextHit> hits) {
  std::ranges::sort(hits, {}, &TextHit::id);
  nears_.emplace_back(&leaf, std::move(hits));
}

// The list must be sorted by id, otherwise lower_bound can miss a hit that is there. The pointer
// refers into the list and lives no longer than it does.
const TextHit* find_hit(const std::vector<TextHit>& hits, std::uint64_t id) {
  const auto it = std::ranges::lower_bound(hits, id, {}, &TextHit::id);
  return it != hits.end() && it->id == id ? &*it : nullptr;
}

bool column_holds_term(const JsonValue* payload, const std::string& column,
                       const std::vector<std::string>& terms) {
  if (payload == nullptr || terms.empty()) return false;
  const JsonValue* value = payload;
  if (!column.empty()) {
    if (!payload->is_object()) return false;
    // A key spelled exactly like the column wins over the nested path: for "a.b", a top-level
    // field named "a.b" is read before field "b" inside "a".
    value = payload->find(column);
    // A dotted column reaches into nested objects, as payload filters do.
    if (value == nullptr) value = get_nested_value(*payload, column);
    if (value == nullptr) return false;
  }
  // One shared term is enough: for the terms "blue" and "car", a column with the text "red car"
  // holds. `terms` must be sorted.
  for (const std::string& term : tokenize_text(payload_text(*value))) {
    if (std::ranges::binary_search(terms, term)) return true;
  }
  return false;
}

// A node holds one alternative, so at most one of the four tests sets the column. The name is
// compared exactly, so "ID" is an ordinary payload field.
bool is_id_leaf(const Condition& node) {
  const std::string* column = nullptr;
  if (const auto* c = node.get_if<helvoql::Comparison>()) column = &c->column;
  if (const auto* c = node.get_if<helvoql::InCondition>()) column = &c->column;
  if (const auto* c = node.get_if<helvoql::BetweenCondition>()) column = &c->column;
  if (const auto* c = node.get_if<helvoql::IsNullCondition>()) column = &c->column;
  return column != nullptr && *column == "id";
}

bool contains_row_test(const Condition& condition) {
  return helvoql::condition_any(condition, [](const Condition& node) {
    return node.kind() == Condition::Kind::Match || is_id_leaf(node);
  });
}

namespace {

HelvoResult<bool> similarity_test(const helvoql::SimilarityCondition& node, const RowContext& row,
                                  const WhereEnvironment& environment) {
  // A row without a vector fails under every operator, NotEq included, and the query vector is not
  // even resolved, so it cannot fail on such a row.
  if (row.vector == nullptr) return false;
  static const helvoql::QueryParameters kNoParameters;
  auto query = TAVLO_TRY(helvoql::resolve_vector_value(
      node.vector, row.parameters != nullptr ? *row.parameters : kNoParameters));
  float score = 0.0F;
  // The distance function is called only on two vectors of the same nonzero length. Otherwise the
  // score stays 0 and the threshold decides on that.
  if (!row.vector->empty() && row.vector->size() == query.size()) {
    score = environment.distance(*row.vector, query);
  }
  return similarity_threshold_holds(score, node.op, node.threshold, environment.higher_is_better);
}

}  // namespace

HelvoResult<bool> evaluate_where(const Condition& condition, const RowContext& row,
                                 const WhereEnvironment& environment, EvaluationCache& cache) {
  switch (condition.kind()) {
    case Condition::Kind::VectorSearch: {
      const std::vector<TextHit>* hits = cache.near_for(condition);
      return hits == nullptr || find_hit(*hits, row.id) != nullptr;
    }
    case Condition::Kind::VectorFusedSearch:
      return true;
    case Condition::Kind::Match: {
      const auto& match = std::get<helvoql::MatchCondition>(condition.node);
      const EvaluationCache::TextMatch& text = cache.text_for(match, environment);
      // With an index both tests must pass. The hit is for the point as a whole, so the column
      // still has to be checked for a term of its own.
      if (text.indexed && find_hit(text.hits, row.id) == nullptr) return false;
      return column_holds_term(row.payload, match.column, text.terms);
    }
    case Condition::Kind::Similarity:
      return similarity_test(std::get<helvoql::SimilarityCondition>(condition.node), row,
                             environment);
    case Condition::Kind::GraphMatch: {
      const std::vector<std::uint64_t>* ids = cache.matches_for(condition);
      // The pattern runs when a row first reaches this leaf, so it does not run at all if And or
      // Or settles every row earlier. A failure is returned without being stored.
      if (ids == nullptr) {
        auto found = TAVLO_TRY(
            environment.match(std::get<helvoql::GraphMatchPredicate>(condition.node).pattern));
        cache.keep_matches(condition, std::move(found));
        ids = cache.matches_for(condition);
      }
      return std::binary_search(ids->begin(), ids->end(), row.id);
    }
    case Condition::Kind::And:
    case Condition::Kind::Or: {
      const bool is_and = condition.kind() == Condition::Kind::And;
      const auto& left = is_and ? *std::get<Condition::And>(condition.node).left
                                : *std::get<Condition::Or>(condition.node).left;
      const auto& right = is_and ? *std::get<Condition::And>(condition.node).right
                                 : *std::get<Condition::Or>(condition.node).right;
      auto l = evaluate_where(left, row, environment, cache);
      // One comparison covers both operators: And is decided by a false left side, Or by a true
      // one. An error on the left also ends the test, so the right side is not evaluated after it.
      if (!l || *l != is_and) return l;
      return evaluate_where(right, row, environment, cache);
    }
    case Condition::Kind::Not: {
      auto inner = TAVLO_TRY(
          evaluate_where(*std::get<Condition::Not>(condition.node).inner, row, environment, cache));
      // Inverts whatever the inner test said, so a row without a vector passes NOT over a
      // similarity test.
      return !inner;
    }
    case Condition::Kind::Group:
      return evaluate_where(*std::get<Condition::Group>(condition.node).inner, row, environment,
                            cache);
    default: {
      static const JsonValue kNull;
      // The filter runs on a small object that holds just the point id, so a payload field that
      // happens to be called "id" has no influence on the test.
      if (is_id_leaf(condition)) {
        JsonObject id;
        id.set("id", JsonValue(row.id));
        return cache.filter_for(condition).matches(JsonValue(std::move(id)));
      }
      return cache.filter_for(condition).matches(row.payload != nullptr ? *row.payload : kNull);
    }
  }
}

}  // namespace helvodb::exec
