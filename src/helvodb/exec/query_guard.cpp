/*
 * Admits a statement, checks it while rows are produced, and reports its outcome, all on the guard
 * rails its collection shares between statements. Admission hands back a context holding the
 * statement's own limits and start time; later progress checks must be given that same context.
 * The planner's statistics come through the collection's cache, which is handed a scan to run.
 */
#include "helvodb/exec/query_guard.h"

#include <string>

#include "helvodb/collection/statistics_scan.h"
#include "helvodb/helvoql/ast/with_options.h"
#include "helvodb/helvoql/validation/validation.h"

namespace helvodb::exec {

HelvoResult<QueryContext> admit_query(const Collection& collection, const helvoql::Query& query,
                                      std::string_view rate_key) {
  GuardRails& rails = *collection.guard_rails;
  // The breaker is asked before the rate limiter, so a statement it refuses never reaches the
  // client's bucket.
  if (auto open = rails.circuit_breaker().check(); !open) {
    return helvo_fail(to_error(open.error()));
  }
  if (auto rate = rails.rate_limiter().check(rate_key); !rate) {
    return helvo_fail(to_error(rate.error()));
  }
  QueryContext context;
  context.limits = rails.limits();
  context.started = rails.clock()();
  if (query.select.with_clause) {
    if (auto timeout = helvoql::with_timeout_ms(*query.select.with_clause)) {
      // Only this context's copy changes; the collection's configured limits stay as they were for
      // other statements.
      context.limits.timeout_ms = *timeout;
    }
  }
  if (auto valid = helvoql::validate_statement_features(query); !valid) {
    return helvo_fail(herr::Query{valid.error().to_string()});
  }
  return context;
}

HelvoResult<void> check_query_guard(const Collection& collection, QueryContext& context,
                                    std::uint64_t rows) {
  return collection.guard_rails->check_progress(context, rows);
}

void record_query_failure(const Collection& collection) {
  collection.guard_rails->circuit_breaker().record_failure();
}

void record_query_success(const Collection& collection) {
  collection.guard_rails->circuit_breaker().record_success();
}

CollectionStats collection_stats_for_planner(const Collection& collection) {
  return collection.stats_cache->stats_for_planner([&]() -> HelvoResult<CollectionStats> {
    // Taken before the raw payload pointer is read and held until the scan returns, since the
    // sources only borrow the store.
    auto payload_lock = collection.payload_storage->lock_shared();
    StatisticsSources sources;
    sources.point_count = [&] { return collection.point_count(); };
    sources.payloads = collection.payload_storage->get().get();
    sources.vector_index_entries = [&] {
      return static_cast<std::uint64_t>(collection.indexed_vector_count());
    };
    sources.wall_clock = collection.wall_clock;
    return compute_collection_stats(sources);
  });
}

}  // namespace helvodb::exec
