/*
 * Answers a WHERE by testing points one at a time, after narrowing them to a sorted list of
 * candidate ids. needs_row_evaluation decides whether a tree belongs here; evaluated_where_rows
 * then runs the work in a fixed order. It first finds the hits of the NEAR leaves and keeps them
 * in the EvaluationCache, because both candidate_ids and evaluate_where read them from there.
 * Candidates are a superset of the answer, so evaluate_where still has the last word on a row.
 * Matching rows are sorted into three groups by where their score came from, joined, and cut to k.
 */
#include "helvodb/exec/evaluated_where.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "helvodb/exec/filtered_paths.h"
#include "helvodb/exec/point_reads.h"
#include "helvodb/exec/where_filter.h"
#include "helvodb/helvoql/ast/condition_functions.h"
#include "helvodb/index/total_order.h"

namespace helvodb::exec {

using helvoql::Condition;

namespace {

// Bounds how many points are fetched at once, so a scan over a whole collection doesn't hold them
// all in memory.
constexpr std::size_t kBatch = 1024;

bool is_near(const Condition& node) { return node.kind() == Condition::Kind::VectorSearch; }
bool is_text_match(const Condition& node) { return node.kind() == Condition::Kind::Match; }
bool has_own_path(const Condition& node) {
  switch (node.kind()) {
    case Condition::Kind::VectorFusedSearch:
    case Condition::Kind::SparseVectorSearch:
    case Condition::Kind::Similarity:
    case Condition::Kind::GraphMatch:
      return true;
    default:
      return false;
  }
}

// Whether a NEAR stands under an OR or a NOT.
bool near_under_or_or_not(const Condition& c, bool below) {
  // `below` records whether an Or or Not has been passed on the way down. And and Group hand it on
  // unchanged, while Or and Not set it for good: in `a AND (b OR NEAR)` the NEAR is reached with
  // true, in `a AND (NEAR)` with false.
  if (const auto* both = c.get_if<Condition::And>()) {
    return near_under_or_or_not(*both->left, below) || near_under_or_or_not(*both->right, below);
  }
  if (const auto* either = c.get_if<Condition::Or>()) {
    return near_under_or_or_not(*either->left, true) || near_under_or_or_not(*either->right, true);
  }
  if (const auto* negated = c.get_if<Condition::Not>()) {
    return near_under_or_or_not(*negated->inner, true);
  }
  if (const auto* group = c.get_if<Condition::Group>()) {
    return near_under_or_or_not(*group->inner, below);
  }
  return below && is_near(c);
}

// The conjuncts of an AND chain, through Group.
void conjuncts_of(const Condition& c, std::vector<const Condition*>& out) {
  // An Or or a Not goes into the list whole, as one conjunct: `a AND (b AND (c OR d))` gives a, b
  // and `c OR d`, from left to right.
  if (const auto* both = c.get_if<Condition::And>()) {
    conjuncts_of(*both->left, out);
    conjuncts_of(*both->right, out);
  } else if (const auto* group = c.get_if<Condition::Group>()) {
    conjuncts_of(*group->inner, out);
  } else {
    out.push_back(&c);
  }
}

// One NEAR leaf with the conditions that restrict its search. The pointers lead into the WHERE
// tree, which must outlive the scope.
struct NearScope {
  const Condition* leaf = nullptr;
  std::vector<const Condition*> siblings;  // the other conjuncts of its AND chain
};

void collect_near_scopes(const Condition& c, std::vector<NearScope>& out) {
  // The chain is flattened once here, and the parts that aren't NEAR leaves are searched for
  // deeper ones. A NEAR inside such a part gets siblings from its own chain alone: in `a AND (b OR
  // NEAR)` it has none, so `a` doesn't restrict its search and is tested later, row by row.
  if (c.get_if<Condition::And>() != nullptr || c.get_if<Condition::Group>() != nullptr) {
    std::vector<const Condition*> parts;
    conjuncts_of(c, parts);
    for (const Condition* part : parts) {
      if (!is_near(*part)) {
        collect_near_scopes(*part, out);
        continue;
      }
      NearScope scope{part, {}};
      for (const Condition* other : parts) {
        if (other != part) scope.siblings.push_back(other);
      }
      out.push_back(std::move(scope));
    }
    return;
  }
  if (const auto* either = c.get_if<Condition::Or>()) {
    collect_near_scopes(*either->left, out);
    collect_near_scopes(*either->right, out);
  } else if (const auto* negated = c.get_if<Condition::Not>()) {
    collect_near_scopes(*negated->inner, out);
  } else if (is_near(c)) {
    out.push_back({&c, {}});
  }
}

using CandidateIds = std::optional<std::vector<std::uint64_t>>;  // none: every point

// Both lists must be sorted and free of duplicates. "None" gives back the other side unchanged,
// whereas an empty list means that no point can match: {1,3,5} with {3,5,9} gives {3,5}, and with
// none gives {1,3,5}.
CandidateIds intersect(CandidateIds a, CandidateIds b) {
  if (!a) return b;
  if (!b) return a;
  std::vector<std::uint64_t> out;
  std::ranges::set_intersection(*a, *b, std::back_inserter(out));
  return out;
}

// The reverse of intersect in its treatment of "none": if either side of an OR admits every point,
// so does the whole.
CandidateIds unite(CandidateIds a, CandidateIds b) {
  if (!a || !b) return std::nullopt;
  std::vector<std::uint64_t> out;
  std::ranges::set_union(*a, *b, std::back_inserter(out));
  return out;
}

std::optional<std::uint64_t> id_value(const helvoql::Value& value) {
  const JsonValue v = where_value_to_json(value);
  if (!v.is_number()) return std::nullopt;
  const double d = v.number_as_double();
  // The negated comparison also turns away NaN, which fails every ordering test. Fractions and
  // values too large for a 64-bit id are refused before the cast, which would be undefined for the
  // latter: 7.0 gives 7, while 3.5 and -1 give nothing.
  if (!(d >= 0) || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

// Puts ids into the form the set operations rely on: {7,3,7} becomes {3,7}. Dropping duplicates
// also keeps a point from being visited twice.
CandidateIds sorted_ids(std::vector<std::uint64_t> ids) {
  std::ranges::sort(ids);
  const auto [first, last] = std::ranges::unique(ids);
  ids.erase(first, last);
  return ids;
}

CandidateIds hit_ids(const std::vector<TextHit>& hits) {
  std::vector<std::uint64_t> ids;
  ids.reserve(hits.size());
  for (const TextHit& hit : hits) ids.push_back(hit.id);
  return sorted_ids(std::move(ids));
}

// The ids that can satisfy the tree (a superset), or none when any point can.
CandidateIds candidate_ids(const Condition& c, const WhereEnvironment& environment,
                           EvaluationCache& cache) {
  if (const auto* both = c.get_if<Condition::And>()) {
    return intersect(candidate_ids(*both->left, environment, cache),
                     candidate_ids(*both->right, environment, cache));
  }
  if (const auto* either = c.get_if<Condition::Or>()) {
    return unite(candidate_ids(*either->left, environment, cache),
                 candidate_ids(*either->right, environment, cache));
  }
  if (const auto* group = c.get_if<Condition::Group>()) {
    return candidate_ids(*group->inner, environment, cache);
  }
  if (is_near(c)) {
    const std::vector<TextHit>* hits = cache.near_for(c);
    // With no hits held for this leaf the answer has to widen to every point, since an empty list
    // would wrongly rule out rows.
    return hits != nullptr ? hit_ids(*hits) : std::nullopt;
  }
  if (const auto* match = c.get_if<helvoql::MatchCondition>()) {
    const EvaluationCache::TextMatch& text = cache.text_for(*match, environment);
    return text.indexed ? hit_ids(text.hits) : std::nullopt;
  }
  if (is_id_leaf(c)) {
    if (const auto* comparison = c.get_if<helvoql::Comparison>();
        comparison != nullptr && comparison->op == helvoql::CompareOp::Eq) {
      auto id = id_value(comparison->value);
      // A value that can't be an id yields an empty list rather than none: `id = 3.5` matches no
      // point, so nothing needs to be scanned.
      return id ? std::vector<std::uint64_t>{*id} : std::vector<std::uint64_t>{};
    }
    if (const auto* in = c.get_if<helvoql::InCondition>(); in != nullptr && !in->negated) {
      std::vector<std::uint64_t> ids;
      for (const helvoql::Value& value : in->values) {
        if (auto id = id_value(value)) ids.push_back(*id);
      }
      return sorted_ids(std::move(ids));
    }
  }
  // Covers Not, negated IN, other id comparisons and ordinary columns. A Not can't be narrowed
  // from its inner candidates: they are a superset, and the complement of a superset could leave
  // out points that match.
  return std::nullopt;
}

// Calls `visit` with every unexpired point of `ids`, fetched in batches; stops at an error.
template <class Visit>
HelvoResult<void> for_each_point(const Collection& collection,
                                 const std::vector<std::uint64_t>& ids, Visit&& visit) {
  // The last batch takes what remains: 2500 ids are read as 1024, 1024 and 452.
  for (std::size_t start = 0; start < ids.size(); start += kBatch) {
    const auto batch = std::span(ids).subspan(start, std::min(kBatch, ids.size() - start));
    for (auto& point : collection.get_points_unexpired(batch)) {
      if (!point) continue;
      if (auto done = visit(std::move(*point)); !done) return done;
    }
  }
  return {};
}

// The context borrows the payload and vector of `point`, so it is valid only while that point
// stays alive and hasn't been moved from.
RowContext context_of(const Point& point, const helvoql::QueryParameters* parameters) {
  RowContext row;
  row.parameters = parameters;
  row.id = point.id;
  row.payload = point.payload ? &*point.payload : nullptr;
  row.vector = &point.vector;
  return row;
}

// Best first by the metric, ties by id.
void sort_best_first(Rows& rows, DistanceMetric metric) {
  // Sorting by id first sets the order of equal scores, so it must come before the metric sort and
  // relies on that sort leaving ties as it finds them.
  std::ranges::sort(rows, {}, [](const SearchResult& r) { return r.point.id; });
  sort_rows_best_first(rows, metric);
}

// The k nearest points among those the leaf's AND siblings admit.
HelvoResult<std::vector<TextHit>> near_hits(const Collection& collection,
                                            const EvaluatedInput& input, const NearScope& scope,
                                            const WhereEnvironment& environment,
                                            EvaluationCache& cache) {
  const auto& near = std::get<helvoql::VectorSearch>(scope.leaf->node);
  const std::vector<float> vector =
      TAVLO_TRY(helvoql::resolve_vector_value(near.vector, *input.parameters));
  const std::size_t dimension = static_cast<std::size_t>(collection.dimension());
  // Checked before either search below, so a query vector of the wrong length is an error even
  // when no point would be compared with it.
  if (vector.size() != dimension) {
    return helvo_fail(herr::DimensionMismatch{dimension, vector.size()});
  }
  std::vector<TextHit> hits;
  // Without siblings the collection's own search answers. With them, the admitted points are
  // scored directly instead, because filtering k finished hits afterwards could leave fewer than k
  // although more points qualify.
  if (scope.siblings.empty()) {
    auto found =
        TAVLO_TRY(collection.search(vector, input.k, requested_search(input.k, input.search)));
    for (const SearchResult& row : found) hits.push_back({row.point.id, row.score});
    return hits;
  }
  // Starts as none, which intersect treats as "every point", so the first sibling's list is taken
  // over as it is.
  CandidateIds candidates;
  for (const Condition* sibling : scope.siblings) {
    candidates = intersect(std::move(candidates), candidate_ids(*sibling, environment, cache));
  }
  const std::vector<std::uint64_t> ids =
      candidates ? std::move(*candidates) : collection.sorted_point_ids();
  const DistanceMetric metric = collection.metric();
  Rows scored;
  TAVLO_TRY(for_each_point(collection, ids, [&](Point point) -> HelvoResult<void> {
    // A stored vector of another length can't be compared with the query, so its point is passed
    // over instead of failing the search.
    if (point.vector.size() != vector.size()) return {};
    const RowContext row = context_of(point, input.parameters);
    for (const Condition* sibling : scope.siblings) {
      // Candidates may include points that don't match, so each sibling is tested in full; the
      // first that fails drops the point before its distance is computed.
      auto holds = TAVLO_TRY(evaluate_where(*sibling, row, environment, cache));
      if (!holds) return {};
    }
    SearchResult hit;
    hit.point.id = point.id;
    hit.score = environment.distance(point.vector, vector);
    // Rounding can push a cosine score just past its range, such as 1.0000001, which becomes 1.
    if (metric == DistanceMetric::Cosine) hit.score = std::clamp(hit.score, -1.0F, 1.0F);
    scored.push_back(std::move(hit));
    return {};
  }));
  sort_best_first(scored, metric);
  // The cut has to follow the sort, or it would keep the lowest ids instead of the best scores.
  if (scored.size() > input.k) scored.resize(input.k);
  for (const SearchResult& row : scored) hits.push_back({row.point.id, row.score});
  return hits;
}

// The BM25 score of the first text MATCH the row satisfies, if any.
std::optional<float> text_score(const Condition& c, const RowContext& row,
                                const WhereEnvironment& environment, EvaluationCache& cache) {
  if (const auto* match = c.get_if<helvoql::MatchCondition>()) {
    const EvaluationCache::TextMatch& text = cache.text_for(*match, environment);
    // Being a hit isn't enough: a term must also stand in the column this MATCH names, otherwise
    // the search goes on to the other branches.
    const TextHit* hit = find_hit(text.hits, row.id);
    if (hit == nullptr || !column_holds_term(row.payload, match->column, text.terms)) {
      return std::nullopt;
    }
    return hit->score;
  }
  if (const auto* both = c.get_if<Condition::And>()) {
    if (auto left = text_score(*both->left, row, environment, cache)) return left;
    return text_score(*both->right, row, environment, cache);
  }
  if (const auto* either = c.get_if<Condition::Or>()) {
    if (auto left = text_score(*either->left, row, environment, cache)) return left;
    return text_score(*either->right, row, environment, cache);
  }
  if (const auto* group = c.get_if<Condition::Group>()) {
    return text_score(*group->inner, row, environment, cache);
  }
  return std::nullopt;  // a MATCH under NOT scores nothing
}

}  // namespace

bool needs_row_evaluation(const Condition& where) {
  // This test comes first, so a tree holding one of those leaves is turned away even if it also
  // tests an id or has a text MATCH.
  if (helvoql::condition_any(where, has_own_path)) return false;
  if (helvoql::condition_any(where, is_id_leaf)) return true;
  if (near_under_or_or_not(where, false)) return true;
  if (!helvoql::condition_any(where, is_text_match)) return false;
  // A NEAR beside a text MATCH in one AND chain is the hybrid search.
  std::vector<const Condition*> parts;
  // Only the outermost AND chain counts. `NEAR AND MATCH` is left to the hybrid search, while
  // `MATCH AND price < 5` is evaluated here.
  conjuncts_of(where, parts);
  const auto holds = [&](bool (*test)(const Condition&)) {
    return std::ranges::any_of(parts, [&](const Condition* part) { return test(*part); });
  };
  return !(holds(is_near) && holds(is_text_match));
}

HelvoResult<Rows> evaluated_where_rows(const Collection& collection, const EvaluatedInput& input,
                                       const WhereEnvironment& environment,
                                       EvaluationCache& cache) {
  if (input.trace != nullptr) input.trace->candidate_path = "evaluated";
  const Condition& where = *input.where;
  std::vector<NearScope> scopes;
  collect_near_scopes(where, scopes);
  // These hits must be in the cache before candidate_ids and evaluate_where run on the whole tree,
  // as both look NEAR leaves up there.
  for (const NearScope& scope : scopes) {
    auto hits = TAVLO_TRY(near_hits(collection, input, scope, environment, cache));
    cache.keep_near(*scope.leaf, std::move(hits));
  }
  CandidateIds candidates = candidate_ids(where, environment, cache);
  const std::vector<std::uint64_t> ids =
      candidates ? std::move(*candidates) : collection.sorted_point_ids();

  Rows near_rows;
  Rows text_rows;
  Rows other_rows;
  TAVLO_TRY(for_each_point(collection, ids, [&](Point point) -> HelvoResult<void> {
    const RowContext row = context_of(point, input.parameters);
    auto holds = TAVLO_TRY(evaluate_where(where, row, environment, cache));
    if (!holds) return {};
    std::optional<float> near_score;
    // With several NEAR leaves, the first in tree order that has this point among its hits
    // supplies the score; scores aren't combined. The dereference relies on the loop above having
    // kept hits for each scope.
    for (const NearScope& scope : scopes) {
      if (const TextHit* hit = find_hit(*cache.near_for(*scope.leaf), point.id)) {
        near_score = hit->score;
        break;
      }
    }
    std::optional<float> bm25;
    if (!near_score) bm25 = text_score(where, row, environment, cache);
    // The point is moved from here, which leaves `row` pointing at moved-out data, so evaluation
    // and text scoring have to be finished by now.
    SearchResult result = row_of_point(std::move(point));
    if (near_score) {
      result.score = *near_score;
      near_rows.push_back(std::move(result));
    } else if (bm25) {
      result.score = *bm25;
      result.component_scores = {{{"bm25_score", *bm25}}};
      text_rows.push_back(std::move(result));
    } else {
      other_rows.push_back(std::move(result));
    }
    return {};
  }));

  sort_best_first(near_rows, collection.metric());
  // Points are visited in ascending id order, and the stable sort preserves that order among equal
  // scores. other_rows needs no sort for the same reason.
  std::ranges::stable_sort(text_rows, [](const SearchResult& a, const SearchResult& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  Rows rows = std::move(near_rows);
  for (Rows* part : {&text_rows, &other_rows}) {
    for (SearchResult& row : *part) rows.push_back(std::move(row));
  }
  // Cutting after the join gives the groups priority: with k = 10, 6 NEAR rows and 7 text rows,
  // the result holds the 6, then the 4 best text rows, and none of the rest.
  if (rows.size() > input.k) rows.resize(input.k);
  return rows;
}

}  // namespace helvodb::exec
