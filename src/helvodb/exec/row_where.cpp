#include "helvodb/exec/row_where.h"

#include <algorithm>
#include <cmath>

#include "helvodb/exec/where_filter.h"
#include "helvodb/helvoql/ast/condition_functions.h"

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
  const auto t = static_cast<float>(threshold);
  switch (op) {
    case CompareOp::Eq:
      return std::fabs(score - t) < kEqualWithin;
    case CompareOp::NotEq:
      return std::fabs(score - t) >= kEqualWithin;
    case CompareOp::Gt:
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

const helvodb::Condition& EvaluationCache::filter_for(const Condition& leaf) {
  for (const auto& [node, filter] : filters_) {
    if (node == &leaf) return filter;
  }
  filters_.emplace_back(&leaf, to_filter_condition(leaf));
  return filters_.back().second;
}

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

namespace {

HelvoResult<bool> similarity_test(const helvoql::SimilarityCondition& node, const RowContext& row,
                                  const WhereEnvironment& environment) {
  if (row.vector == nullptr) return false;
  static const helvoql::QueryParameters kNoParameters;
  auto query = helvoql::resolve_vector_value(
      node.vector, row.parameters != nullptr ? *row.parameters : kNoParameters);
  if (!query) return std::unexpected(std::move(query.error()));
  float score = 0.0F;
  if (!row.vector->empty() && row.vector->size() == query->size()) {
    score = environment.distance(*row.vector, *query);
  }
  return similarity_threshold_holds(score, node.op, node.threshold, environment.higher_is_better);
}

}  // namespace

HelvoResult<bool> evaluate_where(const Condition& condition, const RowContext& row,
                                 const WhereEnvironment& environment, EvaluationCache& cache) {
  switch (condition.kind()) {
    case Condition::Kind::VectorSearch:
    case Condition::Kind::VectorFusedSearch:
      return true;
    case Condition::Kind::Similarity:
      return similarity_test(std::get<helvoql::SimilarityCondition>(condition.node), row,
                             environment);
    case Condition::Kind::GraphMatch: {
      const std::vector<std::uint64_t>* ids = cache.matches_for(condition);
      if (ids == nullptr) {
        auto found =
            environment.match(std::get<helvoql::GraphMatchPredicate>(condition.node).pattern);
        if (!found) return std::unexpected(std::move(found.error()));
        cache.keep_matches(condition, std::move(*found));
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
      if (!l || *l != is_and) return l;
      return evaluate_where(right, row, environment, cache);
    }
    case Condition::Kind::Not: {
      auto inner =
          evaluate_where(*std::get<Condition::Not>(condition.node).inner, row, environment, cache);
      if (!inner) return inner;
      return !*inner;
    }
    case Condition::Kind::Group:
      return evaluate_where(*std::get<Condition::Group>(condition.node).inner, row, environment,
                            cache);
    default: {
      static const JsonValue kNull;
      return cache.filter_for(condition).matches(row.payload != nullptr ? *row.payload : kNull);
    }
  }
}

}  // namespace helvodb::exec
