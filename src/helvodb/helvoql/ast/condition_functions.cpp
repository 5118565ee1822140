/*
 * Recursive walks that take a condition tree apart without changing it: some test or count nodes,
 * some pull out vectors, texts and patterns, and some build a reduced copy. The finders share one
 * search that stops at the first hit, while the collectors visit both sides of And and Or and
 * append to a caller's vector. Vector values pass through one resolver, so a bad query parameter
 * comes back as an error and not as an absent predicate. The strippers return an empty optional
 * when no condition remains, and each level decides from its children's empty results whether it
 * survives. No state is kept between calls.
 */
#include "helvodb/helvoql/ast/condition_functions.h"

#include <algorithm>
#include <limits>

#include "base/error.h"

namespace helvodb::helvoql {

// Both operands are taken by value and moved into the node's boxes, so a caller that passes
// temporaries or moved trees pays for no deep copy.
Condition Condition::and_of(Condition left, Condition right) {
  return Condition(Condition::And{std::move(left), std::move(right)});
}

Condition Condition::or_of(Condition left, Condition right) {
  return Condition(Condition::Or{std::move(left), std::move(right)});
}

// The list names what is not a plain leaf, so a kind that is not listed counts as plain.
// SparseVectorSearch takes that path and therefore satisfies both this test and
// is_vector_predicate.
bool is_plain_filter_leaf(const Condition& node) {
  switch (node.kind()) {
    case Condition::Kind::VectorSearch:
    case Condition::Kind::VectorFusedSearch:
    case Condition::Kind::Similarity:
    case Condition::Kind::And:
    case Condition::Kind::Or:
    case Condition::Kind::Not:
    case Condition::Kind::Group:
      return false;
    default:
      return true;
  }
}

bool is_fused_vector_search(const Condition& node) {
  return node.kind() == Condition::Kind::VectorFusedSearch;
}

// Sparse search is added here and not in the dense test, so the two differ for exactly that one
// kind.
bool is_vector_predicate(const Condition& node) {
  return is_dense_vector_predicate(node) || node.kind() == Condition::Kind::SparseVectorSearch;
}

bool is_dense_vector_predicate(const Condition& node) {
  const Condition::Kind kind = node.kind();
  return kind == Condition::Kind::VectorSearch || kind == Condition::Kind::VectorFusedSearch ||
         kind == Condition::Kind::Similarity;
}

// The node is tested before its children, so a predicate may also match And, Or, Not or Group
// themselves. The walk stops at the first match. The predicate is a plain function pointer, so a
// lambda passed here cannot capture.
bool condition_any(const Condition& condition, bool (*predicate)(const Condition&)) {
  if (predicate(condition)) return true;
  if (const auto* a = condition.get_if<Condition::And>()) {
    return condition_any(*a->left, predicate) || condition_any(*a->right, predicate);
  }
  if (const auto* o = condition.get_if<Condition::Or>()) {
    return condition_any(*o->left, predicate) || condition_any(*o->right, predicate);
  }
  if (const auto* n = condition.get_if<Condition::Not>())
    return condition_any(*n->inner, predicate);
  if (const auto* g = condition.get_if<Condition::Group>()) {
    return condition_any(*g->inner, predicate);
  }
  return false;
}

// A match ends the descent, so nested matches are not added. With a predicate for And, a AND (b
// AND c) counts 1, because the root matches and the inner And is never seen. With a predicate for
// a leaf kind, every such leaf counts, as no leaf lies below another.
std::size_t count_matching_conditions(const Condition& condition,
                                      bool (*predicate)(const Condition&)) {
  if (predicate(condition)) return 1;
  if (const auto* a = condition.get_if<Condition::And>()) {
    return count_matching_conditions(*a->left, predicate) +
           count_matching_conditions(*a->right, predicate);
  }
  if (const auto* o = condition.get_if<Condition::Or>()) {
    return count_matching_conditions(*o->left, predicate) +
           count_matching_conditions(*o->right, predicate);
  }
  if (const auto* n = condition.get_if<Condition::Not>()) {
    return count_matching_conditions(*n->inner, predicate);
  }
  if (const auto* g = condition.get_if<Condition::Group>()) {
    return count_matching_conditions(*g->inner, predicate);
  }
  return 0;
}
namespace {

HelvoError query_error(std::string text) { return herr::Query{std::move(text)}; }

// The node the finders stop at: Group is looked through; And answers its left side when that
// finds something, else its right side. `look` answers for every other node.
template <class R, class Look>
HelvoResult<std::optional<R>> find_first(const Condition& condition, const Look& look) {
  // Nested groups are unwrapped in a loop, so `look` never receives a Group or an And.
  const Condition* c = &condition;
  while (const auto* group = c->get_if<Condition::Group>()) c = &*group->inner;
  if (const auto* both = c->get_if<Condition::And>()) {
    auto left = find_first<R>(*both->left, look);
    // The result has three states: an error, a value, or success with nothing found. The first two
    // end the search here, so the right side is neither searched nor resolved, and a missing
    // parameter there goes unreported once the left side has a hit.
    if (!left || *left) return left;
    return find_first<R>(*both->right, look);
  }
  // Or and Not arrive here too; each caller's `look` answers them with an empty optional, which is
  // what ends the branch.
  return look(*c);
}

}  // namespace

HelvoResult<std::vector<float>> resolve_vector_value(const VectorExpr& vector,
                                                     const QueryParameters& parameters) {
  if (const auto* literal = vector.get_if<VectorExpr::Literal>()) return literal->values;
  // Any expression that is not a Literal must be a Parameter; std::get throws for another
  // alternative, so a new kind of vector expression needs its own branch before this line.
  const std::string& name = std::get<VectorExpr::Parameter>(vector.node).name;
  const JsonValue* bound = parameters.find(name);
  if (bound == nullptr) return helvo_fail(query_error("Missing query parameter: $" + name));
  if (!bound->is_array())
    return helvo_fail(query_error("Invalid vector parameter $" + name + ": expected array"));
  // An empty array gives an empty vector and no error, and the vector's length is not checked
  // here.
  std::vector<float> out;
  out.reserve(bound->as_array().size());
  constexpr double kMaxF32 = std::numeric_limits<float>::max();
  for (const auto& element : bound->as_array()) {
    // The 0.0 only stands in so that a non-number is never asked for its double; the test below
    // still rejects the element.
    const double d = element.is_number() ? element.number_as_double() : 0.0;
    // The comparison is written negated so that NaN fails it as well, since every ordered
    // comparison with NaN is false. An element of 1e39 is rejected because it exceeds the largest
    // float of about 3.4e38, while 1e-50 passes and becomes 0.
    if (!element.is_number() || !(std::abs(d) <= kMaxF32)) {
      return helvo_fail(query_error("Invalid vector parameter $" + name +
                                    ": value out of f32 range or not a number"));
    }
    out.push_back(static_cast<float>(d));
  }
  return out;
}

HelvoResult<std::optional<std::vector<float>>> find_vector_search(
    const Condition& condition, const QueryParameters& parameters) {
  return find_first<std::vector<float>>(
      condition, [&](const Condition& c) -> HelvoResult<std::optional<std::vector<float>>> {
        const auto* search = c.get_if<VectorSearch>();
        if (search == nullptr) return std::nullopt;
        auto vector = TAVLO_TRY(resolve_vector_value(search->vector, parameters));
        return std::optional<std::vector<float>>(std::move(vector));
      });
}

HelvoResult<std::optional<FusedVectorSearch>> find_fused_vector_search(
    const Condition& condition, const QueryParameters& parameters) {
  return find_first<FusedVectorSearch>(
      condition, [&](const Condition& c) -> HelvoResult<std::optional<FusedVectorSearch>> {
        const auto* fused = c.get_if<VectorFusedSearch>();
        if (fused == nullptr) return std::nullopt;
        FusedVectorSearch out;
        out.vectors.reserve(fused->vectors.size());
        // The vectors keep the order they have in the predicate, and one that cannot be resolved
        // fails the whole lookup, so a partial set is never returned.
        for (const auto& v : fused->vectors) {
          auto vector = TAVLO_TRY(resolve_vector_value(v, parameters));
          out.vectors.push_back(std::move(vector));
        }
        out.fusion = fused->fusion;
        return std::optional<FusedVectorSearch>(std::move(out));
      });
}

std::optional<std::string> find_match_query(const Condition& condition) {
  auto found = find_first<std::string>(
      condition, [](const Condition& c) -> HelvoResult<std::optional<std::string>> {
        const auto* match = c.get_if<MatchCondition>();
        if (match == nullptr) return std::nullopt;
        return std::optional<std::string>(match->query);
      });
  // The lambda has no failing path, so the fallback only unwraps the shared result type and hides
  // no error.
  return found ? *found : std::nullopt;
}

namespace {

// Appends to `out` in left-to-right order. The list is flat: a term carries no mark of the Not or
// Or it was found under.
HelvoResult<void> collect_similarity(const Condition& c, const QueryParameters& parameters,
                                     std::vector<SimilarityTerm>& out) {
  switch (c.kind()) {
    case Condition::Kind::Not:
      return collect_similarity(*std::get<Condition::Not>(c.node).inner, parameters, out);
    case Condition::Kind::Group:
      return collect_similarity(*std::get<Condition::Group>(c.node).inner, parameters, out);
    case Condition::Kind::And: {
      const auto& both = std::get<Condition::And>(c.node);
      auto left = collect_similarity(*both.left, parameters, out);
      // Stopping at the first failure means the leftmost bad parameter is the one reported. Terms
      // already appended stay in `out`, which the public wrapper discards by returning the error
      // instead.
      if (!left) return left;
      return collect_similarity(*both.right, parameters, out);
    }
    case Condition::Kind::Or: {
      const auto& either = std::get<Condition::Or>(c.node);
      auto left = collect_similarity(*either.left, parameters, out);
      if (!left) return left;
      return collect_similarity(*either.right, parameters, out);
    }
    case Condition::Kind::Similarity: {
      const auto& s = std::get<SimilarityCondition>(c.node);
      auto vector = TAVLO_TRY(resolve_vector_value(s.vector, parameters));
      out.push_back({s.field, std::move(vector), s.op, s.threshold});
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

HelvoResult<std::vector<SimilarityTerm>> collect_similarity_conditions(
    const Condition& condition, const QueryParameters& parameters) {
  std::vector<SimilarityTerm> out;
  TAVLO_TRY(collect_similarity(condition, parameters, out));
  return out;
}

// `out` is appended to and never cleared, so one vector can gather patterns from several trees;
// repeated patterns are kept.
void collect_graph_match_patterns(const Condition& condition, std::vector<GraphPattern>& out) {
  switch (condition.kind()) {
    case Condition::Kind::And: {
      const auto& both = std::get<Condition::And>(condition.node);
      collect_graph_match_patterns(*both.left, out);
      collect_graph_match_patterns(*both.right, out);
      return;
    }
    case Condition::Kind::Or: {
      const auto& either = std::get<Condition::Or>(condition.node);
      collect_graph_match_patterns(*either.left, out);
      collect_graph_match_patterns(*either.right, out);
      return;
    }
    case Condition::Kind::Not:
      collect_graph_match_patterns(*std::get<Condition::Not>(condition.node).inner, out);
      return;
    case Condition::Kind::Group:
      collect_graph_match_patterns(*std::get<Condition::Group>(condition.node).inner, out);
      return;
    case Condition::Kind::GraphMatch:
      out.push_back(std::get<GraphMatchPredicate>(condition.node).pattern);
      return;
    default:
      return;
  }
}

std::optional<Condition> strip_conditions(const Condition& condition,
                                          bool (*removed)(Condition::Kind), bool through_not) {
  const Condition::Kind kind = condition.kind();
  // The kind is tested before any descent, so a selected And, Or, Not or Group would go with
  // everything under it.
  if (removed(kind)) return std::nullopt;
  switch (kind) {
    case Condition::Kind::And: {
      const auto& both = std::get<Condition::And>(condition.node);
      auto left = strip_conditions(*both.left, removed, through_not);
      auto right = strip_conditions(*both.right, removed, through_not);
      // When both sides are gone, `right` is empty too, so this line also covers that case.
      if (!left) return right;
      if (!right) return left;
      return Condition::And{std::move(*left), std::move(*right)};
    }
    case Condition::Kind::Or: {
      const auto& either = std::get<Condition::Or>(condition.node);
      auto left = strip_conditions(*either.left, removed, through_not);
      auto right = strip_conditions(*either.right, removed, through_not);
      // Keeping one side of an Or would narrow the filter: for a OR NEAR, leaving just a would
      // lose rows that match by NEAR alone. A side that only shrinks does not drop the Or, so (a
      // AND NEAR) OR b becomes a OR b.
      if (!left || !right) return std::nullopt;
      return Condition::Or{std::move(*left), std::move(*right)};
    }
    case Condition::Kind::Not: {
      // Without `through_not` the operand is copied unexamined, so the result may still contain
      // nodes that `removed` selects.
      if (!through_not) return condition;
      auto inner =
          strip_conditions(*std::get<Condition::Not>(condition.node).inner, removed, through_not);
      // The Not goes only when its whole operand is gone; an operand that merely shrank is wrapped
      // again.
      if (!inner) return std::nullopt;
      return Condition::Not{std::move(*inner)};
    }
    case Condition::Kind::Group: {
      auto inner =
          strip_conditions(*std::get<Condition::Group>(condition.node).inner, removed, through_not);
      if (!inner) return std::nullopt;
      return Condition::Group{std::move(*inner)};
    }
    default:
      return condition;
  }
}

namespace {

// Similarity belongs to this set, which both strippers use, whereas contains_vector_search does
// not count it.
bool is_vector_kind(Condition::Kind kind) {
  return kind == Condition::Kind::VectorSearch || kind == Condition::Kind::VectorFusedSearch ||
         kind == Condition::Kind::SparseVectorSearch || kind == Condition::Kind::Similarity;
}

}  // namespace

std::optional<Condition> strip_vector_predicates(const Condition& condition) {
  // The lambda captures nothing, which lets it convert to the function pointer that
  // strip_conditions takes.
  return strip_conditions(
      condition,
      [](Condition::Kind kind) {
        return is_vector_kind(kind) || kind == Condition::Kind::Match ||
               kind == Condition::Kind::GraphMatch;
      },
      true);
}

bool contains_vector_search(const Condition& condition) {
  switch (condition.kind()) {
    case Condition::Kind::VectorSearch:
    case Condition::Kind::VectorFusedSearch:
    case Condition::Kind::SparseVectorSearch:
      return true;
    case Condition::Kind::And: {
      const auto& both = std::get<Condition::And>(condition.node);
      return contains_vector_search(*both.left) || contains_vector_search(*both.right);
    }
    case Condition::Kind::Or: {
      const auto& either = std::get<Condition::Or>(condition.node);
      return contains_vector_search(*either.left) || contains_vector_search(*either.right);
    }
    case Condition::Kind::Not:
      return contains_vector_search(*std::get<Condition::Not>(condition.node).inner);
    case Condition::Kind::Group:
      return contains_vector_search(*std::get<Condition::Group>(condition.node).inner);
    default:
      return false;
  }
}

// For a AND NEAR AND MATCH this leaves a AND MATCH, where strip_vector_predicates leaves only a.
std::optional<Condition> extract_metadata_condition(const Condition& condition) {
  return strip_conditions(condition, is_vector_kind, true);
}

// The two vectors run in parallel: columns[i] belongs to classes[i], so they must have equal
// lengths on entry. For a = 1 AND NOT (b > 2 OR a < 9) the pairs are (a, equality), (b, range),
// (a, range). Compared values and connectives leave no trace, and a repeated column is listed
// again.
void collect_filter_shape(const Condition& condition, std::vector<std::string>& columns,
                          std::vector<FilterShapeClass>& classes) {
  // The sole place that appends, which keeps the two vectors in step.
  const auto add = [&](const std::string& column, FilterShapeClass c) {
    columns.push_back(column);
    classes.push_back(c);
  };
  switch (condition.kind()) {
    case Condition::Kind::Comparison: {
      const auto& c = std::get<Comparison>(condition.node);
      const bool equality = c.op == CompareOp::Eq || c.op == CompareOp::NotEq;
      add(c.column, equality ? FilterShapeClass::equality : FilterShapeClass::range);
      return;
    }
    case Condition::Kind::In:
      add(std::get<InCondition>(condition.node).column, FilterShapeClass::in_list);
      return;
    case Condition::Kind::Between:
      add(std::get<BetweenCondition>(condition.node).column, FilterShapeClass::range);
      return;
    case Condition::Kind::Like:
      add(std::get<LikeCondition>(condition.node).column, FilterShapeClass::like);
      return;
    case Condition::Kind::And: {
      const auto& both = std::get<Condition::And>(condition.node);
      collect_filter_shape(*both.left, columns, classes);
      collect_filter_shape(*both.right, columns, classes);
      return;
    }
    case Condition::Kind::Or: {
      const auto& either = std::get<Condition::Or>(condition.node);
      collect_filter_shape(*either.left, columns, classes);
      collect_filter_shape(*either.right, columns, classes);
      return;
    }
    case Condition::Kind::Not:
      collect_filter_shape(*std::get<Condition::Not>(condition.node).inner, columns, classes);
      return;
    case Condition::Kind::Group:
      collect_filter_shape(*std::get<Condition::Group>(condition.node).inner, columns, classes);
      return;
    default:
      return;
  }
}

namespace {

// An And with its pushed operands gone; nested Ands are reduced the same way.
std::optional<Condition> reduce_conjunction(const Condition::And& both,
                                            const std::vector<Condition>& pushed) {
  const auto reduce = [&](const Condition& operand) -> std::optional<Condition> {
    // Equality compares whole subtrees, so an And pushed as one condition is dropped before its
    // operands are looked at. Entries of `pushed` are not used up, so each equal operand in the
    // conjunction goes.
    if (std::ranges::find(pushed, operand) != pushed.end()) return std::nullopt;
    if (const auto* inner = operand.get_if<Condition::And>()) {
      return reduce_conjunction(*inner, pushed);
    }
    // Other operands stay whole: with a pushed, (a OR b) is kept as it is.
    return operand;
  };
  auto left = reduce(*both.left);
  auto right = reduce(*both.right);
  // For a AND (b AND c) with a and b pushed, the left side is empty and the inner And has shrunk
  // to c, so c alone is returned. If c was pushed as well, the result is empty.
  if (!left) return right;
  if (!right) return left;
  return Condition::and_of(std::move(*left), std::move(*right));
}

}  // namespace

std::optional<Condition> residual_condition(const Condition& where,
                                            const std::vector<Condition>& pushed) {
  const auto* both = where.get_if<Condition::And>();
  // Only a conjunction can lose an operand and keep its meaning, so any other root is returned as
  // a copy without consulting `pushed`.
  if (both == nullptr) return where;
  return reduce_conjunction(*both, pushed);
}

bool SelectStatement::is_aggregation_query() const {
  bool aggregates = false;
  if (columns.get_if<SelectColumns::Aggregations>() != nullptr) {
    aggregates = true;
  } else if (const auto* mixed = columns.get_if<SelectColumns::Mixed>()) {
    aggregates = !mixed->aggregations.empty();
  }
  // Without GROUP BY the selected columns alone decide, and a vector search in WHERE plays no
  // part.
  if (!group_by) return aggregates;
  // With GROUP BY the columns no longer matter: the query counts as an aggregation even with no
  // aggregate selected, unless WHERE holds a vector, fused or sparse search at any depth. A
  // similarity() predicate does not prevent it.
  return !where_clause || !contains_vector_search(*where_clause);
}

}  // namespace helvodb::helvoql
