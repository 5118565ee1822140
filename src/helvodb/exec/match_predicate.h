#pragma once
// A graph pattern used as a SELECT filter (WHERE MATCH (d:Doc)-[:REL]->(x)): the pattern runs
// once per statement and answers the ids bound to its first node; the ids of every such
// predicate the WHERE clause requires are intersected, and a vector search can then run inside
// that id set.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/collection/search_result.h"
#include "helvodb/core/error.h"
#include "helvodb/exec/match_types.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

using IdSet = std::unordered_set<std::uint64_t>;

// One statement's answers, one per distinct pattern (name, nodes and relationships equal).
class MatchPredicateCache {
 public:
  const IdSet* find(const helvoql::GraphPattern& pattern) const;
  const IdSet& keep(const helvoql::GraphPattern& pattern, IdSet ids);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    helvoql::GraphPattern pattern;
    IdSet ids;
  };
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The ids bound to the pattern's first node, from the cache or by running the pattern (no WHERE,
// RETURN *) over `stores`, which the caller has read-locked. The walk runs under `guard`, the
// statement's own guard rails, so a pattern in a WHERE is held to the statement's time, depth
// and cardinality limits (null: none, for callers that bound the walk themselves). Errors:
// "MATCH predicate requires at least one node", "MATCH predicate in SELECT WHERE requires an
// alias on the first node, e.g. MATCH (d:Doc)-[:REL]->(x)", the two anchor-alias refusals (when
// `from_aliases` is not empty and lacks the anchor), the guard's and the pattern's own.
HelvoResult<const IdSet*> execute_match_predicate(
    MatchPredicateCache& cache, const Collection& collection, const MatchStores& stores,
    const helvoql::GraphPattern& pattern, const helvoql::QueryParameters& params,
    const std::vector<std::string>& from_aliases, MatchGuard* guard);

// The same, taking the collection's storage read locks itself (for callers that hold none).
HelvoResult<const IdSet*> execute_match_predicate(MatchPredicateCache& cache,
                                                  const Collection& collection,
                                                  const helvoql::GraphPattern& pattern,
                                                  const helvoql::QueryParameters& params,
                                                  const std::vector<std::string>& from_aliases,
                                                  MatchGuard* guard);

// The intersection of the id sets of the MATCH predicates reachable through AND and parentheses
// (left first); nothing when there is none. Once the set is empty no later predicate runs.
HelvoResult<std::optional<IdSet>> intersect_match_ids(const Collection& collection,
                                                      const helvoql::Condition& where,
                                                      const helvoql::QueryParameters& params,
                                                      const std::vector<std::string>& from_aliases,
                                                      MatchPredicateCache& cache,
                                                      MatchGuard* guard);

// The k nearest points of the id set, best first: up to 10,000 ids scored directly (fetched 1,024
// at a time in id order, a stable sort keeping ties in id order, a vector of another length
// scoring 0); above that through the vector index restricted to the ids below 2^32. `filter`'s
// metadata part must hold too. HELVO-015 on a metadata-only collection, HELVO-004 for a query
// of the wrong length (an empty set answers nothing first).
HelvoResult<std::vector<SearchResult>> search_in_id_set(const Collection& collection,
                                                        std::span<const float> query,
                                                        const IdSet& ids,
                                                        const helvoql::Condition* filter,
                                                        std::size_t k);

}  // namespace helvodb::exec
