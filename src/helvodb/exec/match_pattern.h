#pragma once
// MATCH by graph traversal: the start nodes of each path pattern (label index, or a scan of every
// point), then a depth-first walk of the pattern's relationships from each of them that binds
// node and relationship variables, keeps each edge once per path, applies the WHERE clause where
// the pattern ends and keeps one row per distinct binding set. The walk checks the guard rails
// (path depth on every edge; time and rows every 100 edges).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/exec/match_edge_index.h"
#include "helvodb/exec/match_projection.h"
#include "helvodb/exec/match_types.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// The row cap of a statement without LIMIT, or with an ORDER BY (which needs every row).
inline constexpr std::uint64_t kMatchRowCap = 100000;

// LIMIT, or the cap when there is none or when the RETURN clause orders its rows.
std::uint64_t match_row_limit(const helvoql::ReturnClause& ret);

// One statement's run: shared by every pattern and every walk.
struct MatchRun {
  const Collection* collection = nullptr;
  const MatchEnv* env = nullptr;
  const helvoql::MatchClause* clause = nullptr;
  MatchGuard* guard = nullptr;  // none: no guard rails
  std::uint64_t limit = kMatchRowCap;
  std::vector<MatchResult> results;
  std::uint32_t expansions = 0;  // edges taken by every walk; wraps
  std::uint64_t accounted_rows = 0;
  // The score of every row the walks complete, and whether similarity() is projected (a walk
  // from a vector hit).
  std::optional<float> row_score;
  bool similarity_projection = false;
  // When set, a row whose binding of `scored_alias` is not a key is not produced, and a row
  // that binds it takes that key's score (a vector search on a node other than the first).
  const std::unordered_map<std::uint64_t, float>* alias_scores = nullptr;
  std::string scored_alias;
  // The edge ids the edge property index allows each relationship of the pattern being walked
  // (none: every edge is tried).
  const AllowedEdges* allowed_edges = nullptr;
  // The statement's variable tables (every pattern's variables, found once), and the slots of
  // the pattern last walked: its nodes' and relationships' variables (none: no variable).
  std::shared_ptr<const BindingNames> node_names;
  std::shared_ptr<const BindingNames> edge_names;
  std::shared_ptr<const BindingNames> path_names;
  const helvoql::GraphPattern* slotted = nullptr;
  std::vector<std::optional<std::uint32_t>> node_slots;  // by pattern node
  std::vector<std::optional<std::uint32_t>> rel_slots;   // by relationship (edge or path table)
};

// Makes the run's variable tables and the slots of `pattern` when they are not made yet.
void slot_pattern(MatchRun& run, const helvoql::GraphPattern& pattern);

// Whether the run's vector hits admit a completed binding, and the score it then gets.
struct RowAdmission {
  bool admitted = true;
  std::optional<float> score;
};
RowAdmission admitted_row_score(const MatchRun& run, const NodeBindings& bindings);

// A start node; the walk binds the first node's variable to it.
struct StartCandidate {
  std::uint64_t id = 0;
};

// Every stored point (vector or payload store) that passes the node pattern; unordered.
std::vector<StartCandidate> scan_start_candidates(const MatchStores& stores,
                                                  const helvoql::NodePattern& node);

// The start nodes of a pattern's first node: from the label index when it has labels (ascending
// ids whose payload holds every property; a scan added when the index cannot hold every node),
// else a scan.
std::vector<StartCandidate> start_candidates(const Collection& collection,
                                             const MatchStores& stores,
                                             const helvoql::NodePattern& node);

// The label candidates made into starts: ids in ascending order whose payload is readable and
// holds every property of the pattern.
std::vector<StartCandidate> filter_label_candidates(const std::vector<std::uint32_t>& ids,
                                                    const helvoql::NodePattern& node,
                                                    const MatchStores& stores);

// The ids a single-node pattern's WHERE conjuncts allow by the node property and composite
// indexes, or nothing when no index narrows them. Every id kept is still tested against WHERE.
std::optional<std::unordered_set<std::uint64_t>> single_node_allowed_ids(
    const Collection& collection, const helvoql::GraphPattern& pattern,
    const helvoql::Condition& where, const helvoql::QueryParameters& params);

// Walks the pattern from one start node (which passed the first node's test), appending a row
// for each distinct binding set that reaches the end and passes WHERE. `seen` holds the pattern's
// binding signatures so far.
HelvoResult<void> walk_pattern_from(MatchRun& run, const helvoql::GraphPattern& pattern,
                                    const StartCandidate& start, BindingSetSeen& seen);

// One pattern: its start candidates, then the walks (or, for a single node, one row per node).
HelvoResult<void> execute_match_pattern(MatchRun& run, const helvoql::GraphPattern& pattern);

// The GraphFirst entry over stores the caller has read-locked: every pattern in order while
// fewer than the limit rows exist; the walks' edge count is added to the guard's counters.
// "MATCH query must have at least one pattern"; "Pattern must have at least one node".
HelvoResult<std::vector<MatchResult>> check_match_patterns(const Collection& collection,
                                                           const MatchEnv& env,
                                                           const helvoql::MatchClause& clause,
                                                           MatchGuard* guard);

}  // namespace helvodb::exec
