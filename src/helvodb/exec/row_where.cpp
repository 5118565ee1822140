#include "helvodb/exec/row_where.h"

#include <cmath>

#include "helvodb/helvoql/ast/condition_functions.h"

namespace helvodb::exec {

using helvoql::CompareOp;
using helvoql::Condition;

namespace {

bool is_graph_match(const Condition& node) { return node.kind() == Condition::Kind::GraphMatch; }
bool is_similarity(const Condition& node) { return node.kind() == Condition::Kind::Similarity; }
bool is_or(const Condition& node) { return node.kind() == Condition::Kind::Or; }

}  // namespace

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

}  // namespace helvodb::exec
