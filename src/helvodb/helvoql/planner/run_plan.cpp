#include "helvodb/helvoql/planner/run_plan.h"

#include <algorithm>
#include <array>
#include <utility>

#include "helvodb/helvoql/ast/condition_functions.h"

namespace helvodb::helvoql {

namespace {

constexpr std::uint64_t kNearScanCap = 100000;

constexpr std::array<std::pair<CandidatePath, std::string_view>, 14> kPathNames{{
    {CandidatePath::Scan, "scan"},
    {CandidatePath::Text, "text"},
    {CandidatePath::Index, "index"},
    {CandidatePath::EqLookup, "eq_lookup"},
    {CandidatePath::Mirror, "mirror"},
    {CandidatePath::Like, "like"},
    {CandidatePath::Near, "near"},
    {CandidatePath::NearIndex, "near_index"},
    {CandidatePath::NearScan, "near_scan"},
    {CandidatePath::NearParallel, "near_parallel"},
    {CandidatePath::HybridText, "hybrid_text"},
    {CandidatePath::Similarity, "similarity"},
    {CandidatePath::GraphMatch, "graph_match"},
    {CandidatePath::Evaluated, "evaluated"},
}};

std::uint64_t saturating_times(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

std::uint64_t saturating_plus(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Rows each candidate path is asked for: every row when an ORDER BY other than similarity()
// decides which survive; k without graph predicates; ten times k (at most 10000, at least k)
// for a vector search the graph predicates then filter; every row otherwise.
std::uint64_t fetch_count(const SelectPlanInput& in, std::uint64_t k) {
  const SelectStatement& s = *in.select;
  const bool ordered = s.order_by && !s.order_by->empty();
  if (ordered && !in.similarity_ordered_first) return kPlanRowCap;
  if (in.match_predicates == 0) return k;
  if (in.near || in.similarity) {
    return std::max<std::uint64_t>(k, std::min<std::uint64_t>(saturating_times(10, k), 10000));
  }
  return kPlanRowCap;
}

// Rows a graph-pattern walk keeps before ORDER BY.
std::uint64_t walk_keep(const SelectPlanInput& in, std::uint64_t k) {
  const SelectStatement& s = *in.select;
  if (!s.order_by || s.order_by->empty()) return k;
  if (!in.similarity_ordered_first) return kPlanRowCap;
  return in.near ? k : kPlanRowCap;
}

// The similarity executor's shape of the WHERE, first that applies; none with LET bindings
// (only the ordinary path evaluates them) or a WHERE the row evaluator must answer.
std::optional<SimilarityPath> similarity_shape(const SelectPlanInput& in) {
  if (in.let || in.evaluated) return std::nullopt;
  const bool has_where = in.select->where_clause.has_value();
  if (has_where && in.shape.has_not_similarity) return SimilarityPath::NotSimilarity;
  if (has_where && in.shape.has_union) return SimilarityPath::Union;
  if (in.shape.has_sparse) return in.near ? SimilarityPath::Hybrid : SimilarityPath::Sparse;
  if (in.shape.has_fused) return SimilarityPath::Fused;
  return std::nullopt;
}

// A filtered NEAR: the strategy from the metadata filter's costs (or the forced one), its
// over-fetch, and the index candidates that buys.
void plan_filtered_near(const CollectionStats& stats, const SelectPlanInput& in,
                        SelectPlan::Candidates& out, CandidateFacts& facts) {
  std::optional<Condition> metadata = extract_metadata_condition(*in.filter);
  if (metadata) {
    out.strategy = choose_select_strategy(stats, &*metadata, in.similarity_ordered, in.row_budget);
  }
  if (in.forced) out.strategy.strategy = *in.forced;
  switch (out.strategy.strategy) {
    case ExecutionStrategy::VectorFirst:
      out.path = CandidatePath::NearIndex;
      break;
    case ExecutionStrategy::GraphFirst:
      out.path = CandidatePath::NearScan;
      break;
    case ExecutionStrategy::Parallel:
      out.path = CandidatePath::NearParallel;
      break;
  }
  out.width = std::min(saturating_times(out.strategy.over_fetch, out.fetch), kNearScanCap);
  // The scan-first path never asks the index.
  if (out.path != CandidatePath::NearScan) {
    out.walk = choose_filtered_walk(in.search, facts.filter_index_ids(), facts.indexed_vectors());
  }
}

// The metadata-only cascade: the secondary indexes where fetching their ids is no dearer than
// the scan, one equality's index, the column mirror where its pass pays and it answers, the
// text index for a LIKE, else the filtered scan.
CandidatePath plan_metadata(const CollectionStats& stats, const SelectPlanInput& in,
                            std::uint64_t fetch, bool deferred, CandidateFacts& facts) {
  if (in.filter == nullptr) return CandidatePath::Scan;
  if (in.filter->get_if<MatchCondition>() != nullptr) return CandidatePath::Text;
  if (deferred) return CandidatePath::Scan;
  const std::optional<Condition> stripped = strip_vector_predicates(*in.filter);
  if (!stripped) return CandidatePath::Scan;
  if (const auto ids = facts.filter_index_ids()) {
    if (*ids == 0 || index_fetch_pays(stats, *ids, fetch, &*stripped)) {
      return CandidatePath::Index;
    }
  }
  if (const auto ids = facts.equality_index_ids()) {
    if (index_fetch_pays(stats, *ids, fetch, &*stripped)) return CandidatePath::EqLookup;
  } else if (facts.conjunct_equality_index()) {
    return CandidatePath::EqLookup;
  }
  if (!mirror_lookup_pays(stats, fetch, *stripped)) return CandidatePath::Scan;
  if (facts.mirror_answers(fetch)) return CandidatePath::Mirror;
  if (facts.like_answers(fetch)) return CandidatePath::Like;
  return CandidatePath::Scan;
}

}  // namespace

std::string_view candidate_path_name(CandidatePath path) {
  for (const auto& [value, name] : kPathNames) {
    if (value == path) return name;
  }
  return "scan";
}

std::optional<CandidatePath> candidate_path_from_name(std::string_view name) {
  for (const auto& [value, text] : kPathNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

FilteredSearchPlan plan_filtered_search(const CollectionStats& stats, const Condition* filter,
                                        std::uint64_t k, std::uint64_t cap,
                                        const SearchParams& params, CandidateFacts& facts) {
  FilteredSearchPlan plan;
  plan.width = filtered_search_candidates(stats, filter, k, cap);
  const std::optional<std::uint64_t> allowed = facts.filter_index_ids();
  plan.walk = choose_filtered_walk(params, allowed, facts.indexed_vectors());
  return plan;
}

SelectPlan::Candidates plan_filtered_scan(const CollectionStats& stats, const Condition& filter,
                                          std::uint64_t fetch, CandidateFacts& facts) {
  SelectPlan::Candidates node;
  node.path = CandidatePath::Scan;
  node.fetch = fetch;
  if (const std::optional<Condition> stripped = strip_vector_predicates(filter)) {
    if (const auto ids = facts.scan_index_ids()) {
      node.scan_in_index_order = index_fetch_pays(stats, *ids, fetch, &*stripped);
    }
  }
  return node;
}

std::string_view select_route_name(const SelectPlan& plan) {
  if (std::holds_alternative<SelectPlan::Relational>(plan.route)) return "relational";
  if (const auto* similarity = std::get_if<SelectPlan::Similarity>(&plan.route)) {
    switch (similarity->path) {
      case SimilarityPath::NotSimilarity:
        return "not_similarity";
      case SimilarityPath::Union:
        return "union";
      case SimilarityPath::Sparse:
        return "sparse";
      case SimilarityPath::Hybrid:
        return "hybrid";
      case SimilarityPath::Fused:
        return "fused";
    }
  }
  return plan.ordered_walk ? "ordered_walk" : "select";
}

bool chooses_strategy(CandidatePath path) {
  return path == CandidatePath::NearIndex || path == CandidatePath::NearScan ||
         path == CandidatePath::NearParallel;
}

SelectPlan plan_select(const CollectionStats& stats, const SelectPlanInput& in,
                       CandidateFacts& facts) {
  const SelectStatement& s = *in.select;
  const bool has_where = s.where_clause.has_value();
  const std::uint64_t k = in.row_budget;
  const std::uint64_t f = fetch_count(in, k);
  SelectPlan plan;
  if (in.joins_or_aggregation && in.relational_executor) {
    plan.route = SelectPlan::Relational{};
    return plan;
  }
  if (const auto shape = similarity_shape(in)) {
    plan.route = SelectPlan::Similarity{*shape};
    return plan;
  }
  // The field-ordered walk: its bound on the points is checked before any statistics are read,
  // and the index's completeness last.
  if (in.field_ordered && !in.evaluated && in.forced_ordered_walk != false) {
    const bool forced = in.forced_ordered_walk == true;
    const std::size_t keys = s.order_by->size();
    std::optional<OrderedWalk> walk;
    if (!has_where && keys == 1) {
      walk = OrderedWalk::Limited;
    } else if (has_where && keys == 1) {
      if (forced ||
          (ordered_walk_fits(facts.point_count()) && ordered_walk_pays(stats, *s.where_clause))) {
        walk = OrderedWalk::Filtered;
      }
    } else if (!has_where && (forced || ordered_walk_fits(facts.point_count()))) {
      walk = OrderedWalk::Sorted;
    }
    const auto* field = std::get_if<OrderByExpr::Field>(&s.order_by->front().expr.node);
    if (walk && field != nullptr && facts.ordered_index_complete(field->name)) {
      plan.ordered_walk = walk;
    }
  }
  SelectPlan::Candidates& c = plan.candidates;
  c.fetch = f;
  const bool graph = in.match_predicates > 0 && has_where;
  // A NEAR beside a text MATCH is the hybrid search, whose rows the MATCH then filters; it is
  // asked for more rows so that the filter leaves enough.
  const bool hybrid_text = has_where && !in.evaluated && in.near && in.text_match;
  if (in.evaluated) {
    c.path = CandidatePath::Evaluated;
  } else if (graph && !in.similarity && !in.text_match && facts.graph_pattern_ids()) {
    c.path = CandidatePath::GraphMatch;
    c.keep = walk_keep(in, k);
  } else {
    if (hybrid_text) {
      c.fetch = std::min(std::max(saturating_times(4, f), saturating_plus(f, 10)), kPlanRowCap);
    }
    c.deferred_filter = graph && in.or_in_where;
    if (in.similarity && has_where) {
      c.path = CandidatePath::Similarity;
    } else if (in.near && in.filter == nullptr) {
      c.path = CandidatePath::Near;
    } else if (in.near) {
      if (find_match_query(*in.filter)) {
        c.path = CandidatePath::HybridText;
      } else if (c.deferred_filter || !strip_vector_predicates(*in.filter)) {
        c.path = CandidatePath::Near;
      } else {
        plan_filtered_near(stats, in, c, facts);
      }
    } else {
      c.path = plan_metadata(stats, in, c.fetch, c.deferred_filter, facts);
    }
  }
  // A filtered scan reads the ids an equality index names where fetching them is no dearer
  // than the scan: the metadata scan for its k rows, the NEAR paths' exact scan for up to
  // 100000.
  if (c.path == CandidatePath::Scan && !c.deferred_filter && in.filter != nullptr) {
    c.scan_in_index_order =
        plan_filtered_scan(stats, *in.filter, c.fetch, facts).scan_in_index_order;
  } else if (chooses_strategy(c.path)) {
    if (const auto ids = facts.scan_index_ids()) {
      c.scan_in_index_order = index_fetch_pays(stats, *ids, kNearScanCap, nullptr);
    }
  }
  if (!chooses_strategy(c.path) && in.forced) {
    c.strategy.strategy = *in.forced;
  }

  if (hybrid_text || graph) {
    plan.steps.emplace_back(
        SelectPlan::ResidualFilter{hybrid_text ? std::optional<std::uint64_t>(f) : std::nullopt});
  }
  if (in.group_by_vectors && s.group_by) plan.steps.emplace_back(SelectPlan::GroupVectors{});
  plan.steps.emplace_back(SelectPlan::Guard{});
  if (s.distinct == DistinctMode::All) plan.steps.emplace_back(SelectPlan::Distinct{});
  if (in.window_functions) plan.steps.emplace_back(SelectPlan::Windows{});
  if (s.order_by && !s.order_by->empty()) plan.steps.emplace_back(SelectPlan::Order{});
  if (s.offset) plan.steps.emplace_back(SelectPlan::Offset{*s.offset});
  plan.steps.emplace_back(SelectPlan::Limit{in.limit});
  if (in.let) plan.steps.emplace_back(SelectPlan::LetValues{});
  return plan;
}

}  // namespace helvodb::helvoql
