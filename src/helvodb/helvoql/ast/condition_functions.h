#pragma once
// Walks over a WHERE tree that split a query into its vector part and its metadata part: resolve
// a query vector, find the first vector, fused-vector or full-text predicate, collect similarity
// predicates and graph patterns, and strip every vector-like predicate to leave the metadata
// filter. None of them changes the tree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::helvoql {

// Node predicates: each looks at one node only.
bool is_plain_filter_leaf(const Condition& node);  // scalar, text, graph, geo and sparse leaves
bool is_fused_vector_search(const Condition& node);
bool is_vector_predicate(const Condition& node);  // dense, fused, sparse and similarity leaves
bool is_dense_vector_predicate(const Condition& node);  // NEAR, NEAR_FUSED, similarity()

// True when `predicate` holds for the node or any node below it (And and Or left first, through
// Not and Group).
bool condition_any(const Condition& condition, bool (*predicate)(const Condition&));
// How many maximal subtrees satisfy `predicate`: a matching node counts once, unentered.
std::size_t count_matching_conditions(const Condition& condition,
                                      bool (*predicate)(const Condition&));

// A literal's numbers, or the $parameter's array with every element a number within the f32
// range, rounded to f32. Query errors: "Missing query parameter: $name", "Invalid vector
// parameter $name: expected array", "Invalid vector parameter $name: value out of f32 range or
// not a number".
HelvoResult<std::vector<float>> resolve_vector_value(const VectorExpr& vector,
                                                     const QueryParameters& parameters);

// The finders look through Group and, on And, left before right; any other node (Or and Not
// among them) ends the branch, so predicates under OR or NOT are not found.
HelvoResult<std::optional<std::vector<float>>> find_vector_search(
    const Condition& condition, const QueryParameters& parameters);

struct FusedVectorSearch {
  std::vector<std::vector<float>> vectors;
  FusionConfig fusion;
  bool operator==(const FusedVectorSearch&) const = default;
};
HelvoResult<std::optional<FusedVectorSearch>> find_fused_vector_search(
    const Condition& condition, const QueryParameters& parameters);

// The query text of the first MATCH predicate (not its column).
std::optional<std::string> find_match_query(const Condition& condition);

struct SimilarityTerm {
  std::string field;
  std::vector<float> vector;
  CompareOp op = CompareOp::Eq;
  double threshold = 0;
  bool operator==(const SimilarityTerm&) const = default;
};
// Every similarity predicate, through And, Or, Not and Group, left before right.
HelvoResult<std::vector<SimilarityTerm>> collect_similarity_conditions(
    const Condition& condition, const QueryParameters& parameters);

// Appends a copy of every graph-match pattern, through And, Or, Not and Group.
void collect_graph_match_patterns(const Condition& condition, std::vector<GraphPattern>& out);

// The tree without the nodes `removed` selects: an And keeps what is left of either side; an Or
// with a removed side and a Group with a removed child go whole; a Not is stripped the same way
// when `through_not`, else kept as it is. Nothing when nothing is left.
std::optional<Condition> strip_conditions(const Condition& condition,
                                          bool (*removed)(Condition::Kind), bool through_not);

// The metadata part: vector, fused, sparse, similarity, MATCH and graph-match predicates removed;
// an And keeps what is left of either side, an Or, Not or Group with a removed side is removed
// whole. Nothing when nothing is left.
std::optional<Condition> strip_vector_predicates(const Condition& condition);

// Whether a vector, fused-vector or sparse-vector predicate occurs anywhere in the tree.
bool contains_vector_search(const Condition& condition);

// The metadata filter that runs beside a vector search: the tree without its NEAR, NEAR_FUSED,
// SPARSE_NEAR and similarity() leaves (text MATCH and graph MATCH stay). An And keeps what is
// left of either side; an Or that loses a side is dropped whole; Not and Group wrap what is left
// of their operand. Nothing when nothing is left.
std::optional<Condition> extract_metadata_condition(const Condition& condition);

// The shape of a filter, the key of the MATCH plan cache: one (column, class) pair per scalar
// leaf, left before right, through And, Or, Not and Group. Classes: equality (= and !=), range
// (<, <=, >, >=, BETWEEN), IN (also NOT IN), LIKE (also ILIKE); other leaves add nothing.
enum class FilterShapeClass : std::uint8_t { equality, range, in_list, like };
void collect_filter_shape(const Condition& condition, std::vector<std::string>& columns,
                          std::vector<FilterShapeClass>& classes);

// What remains of a JOIN's WHERE once `pushed` conditions have gone to the joined tables: the
// operands of a root And (and of Ands below it) equal to a pushed condition are dropped, an And
// that loses one side becomes its other side, one that loses both is gone. A root that is not an
// And is kept as it is, even when it was pushed.
std::optional<Condition> residual_condition(const Condition& where,
                                            const std::vector<Condition>& pushed);

}  // namespace helvodb::helvoql
