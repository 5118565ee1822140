/*
 * Reduces a WHERE tree to counts and flags in one bottom-up walk, then decides from them which
 * vector-predicate combinations are refused. summarize builds a Summary for each subtree and folds
 * it into its parent's; check_vector_predicate_shapes turns the root's Summary into either a query
 * error or a VectorPredicateShape. check_let_shapes reads that shape, so it comes second. Nothing
 * is kept between calls.
 */
#include "helvodb/helvoql/planner/select_route.h"

#include <string>

namespace helvodb::helvoql {
namespace {

HelvoError query_error(std::string text) { return herr::Query{std::move(text)}; }

bool similarity_type(Condition::Kind kind) {
  return kind == Condition::Kind::VectorSearch || kind == Condition::Kind::VectorFusedSearch ||
         kind == Condition::Kind::Similarity;
}

// A kind listed here needs its own branch in summarize, whose last else takes whatever is left to
// be a Group and would throw on another node type.
bool connective(Condition::Kind kind) {
  return kind == Condition::Kind::And || kind == Condition::Kind::Or ||
         kind == Condition::Kind::Not || kind == Condition::Kind::Group;
}

// What one subtree holds, gathered bottom-up in one walk.
struct Summary {
  std::uint64_t similarity_leaves = 0;  // NEAR, NEAR_FUSED, similarity()
  std::uint64_t metadata_leaves = 0;    // every other leaf
  std::uint64_t fused_leaves = 0;
  std::uint64_t vector_leaves = 0;  // NEAR, NEAR_FUSED, SPARSE_NEAR, similarity()
  bool sparse = false;
  bool union_shape = false;
  bool not_similarity = false;
  bool similarity_on_both_sides_of_or = false;
  bool fused_under_or_or_not = false;
};

Summary summarize(const Condition& c) {
  Summary s;
  const Condition::Kind kind = c.kind();
  if (!connective(kind)) {
    if (similarity_type(kind)) {
      s.similarity_leaves = 1;
    } else {
      // SPARSE_NEAR lands here too, so it counts both as a metadata leaf and, below, as a vector
      // leaf.
      s.metadata_leaves = 1;
    }
    if (kind == Condition::Kind::VectorFusedSearch) s.fused_leaves = 1;
    if (kind == Condition::Kind::SparseVectorSearch) s.sparse = true;
    if (similarity_type(kind) || kind == Condition::Kind::SparseVectorSearch) s.vector_leaves = 1;
    return s;
  }
  const auto merge = [&](const Summary& part) {
    s.similarity_leaves += part.similarity_leaves;
    s.metadata_leaves += part.metadata_leaves;
    s.fused_leaves += part.fused_leaves;
    s.vector_leaves += part.vector_leaves;
    s.sparse = s.sparse || part.sparse;
    s.union_shape = s.union_shape || part.union_shape;
    s.not_similarity = s.not_similarity || part.not_similarity;
    s.similarity_on_both_sides_of_or =
        s.similarity_on_both_sides_of_or || part.similarity_on_both_sides_of_or;
    s.fused_under_or_or_not = s.fused_under_or_or_not || part.fused_under_or_or_not;
  };
  if (const auto* both = c.get_if<Condition::And>()) {
    merge(summarize(*both->left));
    merge(summarize(*both->right));
  } else if (const auto* either = c.get_if<Condition::Or>()) {
    // Both sides are kept apart as well as merged, because the sums alone cannot tell which side a
    // leaf came from.
    const Summary left = summarize(*either->left);
    const Summary right = summarize(*either->right);
    merge(left);
    merge(right);
    // One similarity leaf disqualifies a side: NEAR OR (a = 1 AND similarity()) is no union shape,
    // but is caught by the both-sides test below.
    const auto only_metadata = [](const Summary& side) {
      return side.metadata_leaves > 0 && side.similarity_leaves == 0;
    };
    if ((left.similarity_leaves > 0 && only_metadata(right)) ||
        (right.similarity_leaves > 0 && only_metadata(left))) {
      s.union_shape = true;
    }
    if (left.similarity_leaves > 0 && right.similarity_leaves > 0) {
      s.similarity_on_both_sides_of_or = true;
    }
    if (s.fused_leaves > 0) s.fused_under_or_or_not = true;
  } else if (const auto* negated = c.get_if<Condition::Not>()) {
    merge(summarize(*negated->inner));
    // Negations are not paired off, so NOT NOT similarity() sets the flag as well.
    if (s.similarity_leaves > 0) s.not_similarity = true;
    if (s.fused_leaves > 0) s.fused_under_or_or_not = true;
  } else {
    merge(summarize(*std::get<Condition::Group>(c.node).inner));
  }
  return s;
}

}  // namespace

HelvoResult<VectorPredicateShape> check_vector_predicate_shapes(const Condition& where) {
  const Summary s = summarize(where);
  // Tested before the NEAR_FUSED rule, so NEAR_FUSED OR similarity() gets this message and not the
  // next one.
  if (s.similarity_leaves >= 2 && s.similarity_on_both_sides_of_or) {
    return helvo_fail(query_error(
        "Multiple similarity() conditions in OR are not supported. Use AND to apply filters "
        "sequentially, or split into separate queries."));
  }
  // NEAR_FUSED AND a = 1 passes with one vector leaf; NEAR_FUSED AND SPARSE_NEAR has two and is
  // refused.
  if (s.fused_leaves >= 1 &&
      (s.fused_leaves != 1 || s.vector_leaves >= 2 || s.fused_under_or_or_not)) {
    return helvo_fail(query_error(
        "NEAR_FUSED must be the only vector predicate and cannot appear under OR/NOT; combine it "
        "only with AND <metadata filter>."));
  }
  // The values are positional and all bool, so they must follow the field order of
  // VectorPredicateShape; a swap would still compile.
  return VectorPredicateShape{s.union_shape, s.not_similarity, s.sparse, s.fused_leaves > 0};
}

HelvoResult<void> check_let_shapes(const Query& query, const VectorPredicateShape& shape) {
  if (query.let_bindings.empty()) return {};
  // Several flags can be set at once, and the order picks the name: similarity() OR SPARSE_NEAR is
  // also a union, yet is reported as SPARSE_NEAR.
  const char* refused = shape.has_sparse           ? "SPARSE_NEAR"
                        : shape.has_fused          ? "NEAR_FUSED"
                        : shape.has_not_similarity ? "NOT similarity()"
                        : shape.has_union          ? "OR/union"
                                                   : nullptr;
  if (refused != nullptr) {
    return helvo_fail(query_error(std::string("LET bindings are not supported with ") + refused));
  }
  return {};
}

}  // namespace helvodb::helvoql
