#pragma once
// A statement's run under its collection's guard rails: admission (circuit breaker, the rate
// bucket of a client key, a copy of the limits with the statement's WITH timeout_ms, the
// statement-feature checks), the progress check as rows are produced, and the planner's
// statistics of the collection.

#include <cstdint>
#include <string_view>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/core/guardrails.h"
#include "helvodb/filter/statistics.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

// Refusals by the breaker or the rate limiter are guard-rail errors (HELVO-027) and do not count
// as circuit failures; a refused statement feature is a query error (HELVO-010).
HelvoResult<QueryContext> admit_query(const Collection& collection, const helvoql::Query& query,
                                      std::string_view rate_key);

// The time limit, then `rows` more against the cardinality limit; a violation counts as a
// circuit failure.
HelvoResult<void> check_query_guard(const Collection& collection, QueryContext& context,
                                    std::uint64_t rows);

// A failed statement, for the circuit breaker.
void record_query_failure(const Collection& collection);
// A statement that finished: the failure count starts again and a half-open breaker closes.
void record_query_success(const Collection& collection);

// The statistics the planner reads: the collection's cache, recomputed when stale.
CollectionStats collection_stats_for_planner(const Collection& collection);

}  // namespace helvodb::exec
