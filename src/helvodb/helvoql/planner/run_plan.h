#pragma once
// The plan a collection SELECT runs. First its route: the relational executor for JOINs and
// aggregations, the similarity executor for the shapes only it runs (NOT similarity(), a NEAR
// OR-ed with a filter, SPARSE_NEAR, NEAR_FUSED), else the ordinary path. The ordinary path is
// one candidate node (the path that produces the rows, with the strategy, over-fetch and index
// width of a filtered vector search), optionally preceded by a secondary index's key-order walk,
// and the steps that follow it in order (residual WHERE, vector grouping, the guard, DISTINCT,
// windows, ORDER BY, OFFSET, LIMIT, LET values). `plan_select` is the one place these are
// decided; exec runs the nodes as they are and EXPLAIN prints the same plan.
//
// A candidate path can depend on what the collection's indexes hold (how many ids a secondary
// index names, whether the column mirror answers a filter). The planner asks those questions
// through `CandidateFacts`, which exec answers once and keeps for the run.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "helvodb/core/options.h"
#include "helvodb/filter/statistics.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/planner/select_route.h"
#include "helvodb/helvoql/planner/strategy.h"

namespace helvodb::helvoql {

// Rows one SELECT may ask for before OFFSET; a candidate list is never longer.
inline constexpr std::uint64_t kPlanRowCap = 100000;

// The paths that produce a SELECT's candidate rows. Their names (`candidate_path_name`) are
// what EXPLAIN prints and the run's trace records.
enum class CandidatePath : std::uint8_t {
  Scan,          // a filtered scan in storage order
  Text,          // the full-text index for a WHERE that is one text MATCH
  Index,         // the ids the secondary indexes name for the whole filter
  EqLookup,      // the ids one equality's index names
  Mirror,        // the column-store mirror's matching rows
  Like,          // the text index's hits for a LIKE pattern
  Near,          // the vector index without a filter
  NearIndex,     // VectorFirst: the index with the filter over an over-fetched list
  NearScan,      // GraphFirst: the filtered scan scored exactly
  NearParallel,  // Parallel: both, merged by id
  HybridText,    // a NEAR beside a text MATCH: the collection's hybrid search
  Similarity,    // similarity() thresholds over a vector search
  GraphMatch,    // the ids the WHERE's graph patterns match
  Evaluated,     // rows the WHERE evaluator produces itself
};
std::string_view candidate_path_name(CandidatePath path);
std::optional<CandidatePath> candidate_path_from_name(std::string_view name);
// The paths of a NEAR with a metadata filter, the ones a strategy picks between.
bool chooses_strategy(CandidatePath path);

// The walk of a field's secondary index in key order that a statement ordered by plain fields
// takes before its candidate node (which runs when the index cannot answer every point): no
// WHERE and one key (read only the rows wanted), a WHERE and one key (filter in key order), no
// WHERE and several keys (every point in the first key's order, then sorted).
enum class OrderedWalk : std::uint8_t { Limited, Filtered, Sorted };

// The WHERE shapes the similarity executor runs: a scan keeping the points that fail a NOT
// similarity() threshold, the union of a vector search and the filter OR-ed with it, a
// SPARSE_NEAR search, a SPARSE_NEAR fused with the dense NEAR beside it, a NEAR_FUSED
// multi-vector search.
enum class SimilarityPath : std::uint8_t { NotSimilarity, Union, Sparse, Hybrid, Fused };

// The questions the planner asks of the collection while it picks a candidate path. Each is
// asked at most once per plan; an implementation keeps what it read for the run.
class CandidateFacts {
 public:
  virtual ~CandidateFacts() = default;
  // How many ids the secondary indexes name for the whole filter; none when they cannot say.
  virtual std::optional<std::uint64_t> filter_index_ids() = 0;
  // The filter is one equality with a literal: how many ids that field's equality index names;
  // none without such an index (or such a filter).
  virtual std::optional<std::uint64_t> equality_index_ids() = 0;
  // The filter is a conjunction one of whose equality members has an equality index.
  virtual bool conjunct_equality_index() = 0;
  // The column mirror (built now when the collection is due one) names the filter's points;
  // `k` rows of them are wanted.
  virtual bool mirror_answers(std::uint64_t k) = 0;
  // The text index's hits for the filter's LIKE pattern hold the `k` rows wanted.
  virtual bool like_answers(std::uint64_t k) = 0;
  // The WHERE's graph patterns gave an id set (the MATCH predicate executor is present).
  virtual bool graph_pattern_ids() = 0;
  // How many vectors the collection's index holds.
  virtual std::uint64_t indexed_vectors() = 0;
  // How many points the collection holds.
  virtual std::uint64_t point_count() = 0;
  // The shortest answer an equality index gives among the filter's equality members (the ids
  // a filtered scan may read instead of every point); none without one.
  virtual std::optional<std::uint64_t> scan_index_ids() = 0;
  // The field's secondary index exists and names every point of the collection, so its key
  // order is the whole ORDER BY (a point without the field would sort first).
  virtual bool ordered_index_complete(std::string_view field) = 0;
};

// What the binder knows of the statement, for the planner.
struct SelectPlanInput {
  const SelectStatement* select = nullptr;  // bound: parameters in, FROM's alias stripped
  bool joins_or_aggregation = false;        // the relational executor's statements
  bool relational_executor = false;         // that executor is present
  VectorPredicateShape shape;               // of the WHERE
  const Condition* filter = nullptr;        // the WHERE without its vector leaves
  bool near = false;                        // a dense NEAR vector
  bool similarity = false;                  // similarity() conditions in the WHERE
  std::uint64_t match_predicates = 0;       // graph MATCH predicates in the WHERE
  bool evaluated = false;                   // the WHERE needs the row evaluator
  bool text_match = false;                  // the WHERE holds a text MATCH
  bool or_in_where = false;                 // with graph predicates: an OR in the WHERE
  bool similarity_ordered_first = false;    // ORDER BY starts with similarity()
  bool similarity_ordered = false;          // ORDER BY uses similarity() somewhere
  bool group_by_vectors = false;
  bool window_functions = false;
  bool let = false;
  std::uint64_t row_budget = 10;  // rows wanted before OFFSET (100000 when grouping hits)
  std::uint64_t limit = 10;
  bool field_ordered = false;               // ORDER BY plain fields, a filter-only WHERE, no more
  std::optional<bool> forced_ordered_walk;  // tests and benchmarks: always, or never
  SearchParams search;                      // the statement's WITH search options
  std::optional<ExecutionStrategy> forced;  // tests and benchmarks
};

struct SelectPlan {
  // Where the rows come from. Relational and Similarity hand the statement whole to their
  // executor; Ordinary runs `ordered_walk` (when given), else `candidates`, then `steps`.
  struct Relational {
    bool operator==(const Relational&) const = default;
  };
  struct Similarity {
    SimilarityPath path = SimilarityPath::Union;
    bool operator==(const Similarity&) const = default;
  };
  struct Ordinary {
    bool operator==(const Ordinary&) const = default;
  };
  using Route = std::variant<Relational, Similarity, Ordinary>;

  struct Candidates {
    CandidatePath path = CandidatePath::Scan;
    StrategyChoice strategy;                      // of a NEAR with a filter; VectorFirst otherwise
    std::uint64_t fetch = 0;                      // rows the path is asked for
    std::uint64_t keep = 0;                       // rows a graph-pattern walk keeps
    std::uint64_t width = 0;                      // index candidates of a filtered NEAR
    FilteredWalk walk = FilteredWalk::Overfetch;  // how its index search walks
    bool scan_in_index_order = false;             // a filtered scan reads the equality index's ids
    bool deferred_filter = false;                 // the WHERE is evaluated on the rows afterwards
    bool operator==(const Candidates&) const = default;
  };
  // The WHERE evaluated on the candidate rows, then cut to `cut` rows when given.
  struct ResidualFilter {
    std::optional<std::uint64_t> cut;
    bool operator==(const ResidualFilter&) const = default;
  };
  struct GroupVectors {
    bool operator==(const GroupVectors&) const = default;
  };
  struct Guard {
    bool operator==(const Guard&) const = default;
  };
  struct Distinct {
    bool operator==(const Distinct&) const = default;
  };
  struct Windows {
    bool operator==(const Windows&) const = default;
  };
  struct Order {
    bool operator==(const Order&) const = default;
  };
  struct Offset {
    std::uint64_t count = 0;
    bool operator==(const Offset&) const = default;
  };
  struct Limit {
    std::uint64_t count = 0;
    bool operator==(const Limit&) const = default;
  };
  struct LetValues {
    bool operator==(const LetValues&) const = default;
  };
  using Step = std::variant<ResidualFilter, GroupVectors, Guard, Distinct, Windows, Order, Offset,
                            Limit, LetValues>;

  Route route = Ordinary{};
  std::optional<OrderedWalk> ordered_walk;  // tried before the candidates
  Candidates candidates;
  std::vector<Step> steps;  // in execution order
  bool operator==(const SelectPlan&) const = default;
};

// The plan of a filtered vector search that is not a SELECT's (a search command, a hybrid or a
// graph-restricted branch): the index candidates the filter's selectivity buys
// (`filtered_search_candidates` within `cap`) and the walk over the ids the secondary indexes
// allow (`choose_filtered_walk`).
struct FilteredSearchPlan {
  std::uint64_t width = 0;
  FilteredWalk walk = FilteredWalk::Overfetch;
  bool operator==(const FilteredSearchPlan&) const = default;
};
FilteredSearchPlan plan_filtered_search(const CollectionStats& stats, const Condition* filter,
                                        std::uint64_t k, std::uint64_t cap,
                                        const SearchParams& params, CandidateFacts& facts);

// A filtered scan's candidate node for `fetch` rows of `filter` (vector leaves stripped): the
// scan in storage order, or over the ids an equality index names where fetching them is no
// dearer. The ordinary path's scans and the union's filter side both plan here.
SelectPlan::Candidates plan_filtered_scan(const CollectionStats& stats, const Condition& filter,
                                          std::uint64_t fetch, CandidateFacts& facts);

// The route's name, what EXPLAIN prints and the run's trace records: "relational",
// "not_similarity", "union", "sparse", "hybrid", "fused", "ordered_walk" (the ordinary path after a
// key-order walk), "select" (the ordinary path's candidate node).
std::string_view select_route_name(const SelectPlan& plan);

// The plan for the bound statement over the collection's statistics; a Relational or
// Similarity route asks no facts and plans no candidates.
SelectPlan plan_select(const CollectionStats& stats, const SelectPlanInput& input,
                       CandidateFacts& facts);

}  // namespace helvodb::helvoql
