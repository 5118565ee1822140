#pragma once
// A MATCH statement at the database level: its target collection comes from the statement or
// from the parameter "_collection", the target runs it, and every row is then enriched with the
// payload fields of the nodes that the pattern places in other collections. Collections are
// reached through a lookup the database hands in, so execution needs no database.

#include <functional>
#include <string_view>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/collection/search_result.h"
#include "helvodb/core/error.h"
#include "helvodb/exec/match_query.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// A collection by name, or its lookup error (CollectionNotFound, HELVO-002).
using CollectionLookup = std::function<HelvoResult<Collection>(std::string_view name)>;

// The target: the statement's FROM name when not empty, else "_collection" when it is a JSON
// string, else the query error "MATCH query requires a target collection. ...". The target's
// error is the answer. For each (alias, collection) of a node pattern, in pattern and node
// order, each row whose "_bindings" holds the alias as a non-negative integer gets the bound
// point's payload fields (unexpired points only) as "{alias}.{field}"; a collection that cannot
// be found is skipped with the warning "cross-collection enrichment: collection not found,
// skipping".
HelvoResult<std::vector<SearchResult>> execute_cross_collection_match(
    const helvoql::Query& query, const helvoql::QueryParameters& params,
    const CollectionLookup& lookup, const MatchRunOptions& options = {});

}  // namespace helvodb::exec
