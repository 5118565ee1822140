#include "helvodb/exec/select_executor.h"

#include "helvodb/core/saturating.h"

namespace helvodb::exec {

RowBudget row_budget(const helvoql::SelectStatement& select) {
  RowBudget budget;
  budget.limit = select.limit ? std::min(*select.limit, kMaxRowBudget) : kDefaultLimit;
  budget.fetch = select.offset
                     ? std::min(saturating_add(budget.limit, *select.offset), kMaxRowBudget)
                     : budget.limit;
  return budget;
}

std::string_view execution_strategy_name(ExecutionStrategy strategy) {
  switch (strategy) {
    case ExecutionStrategy::VectorFirst:
      return "VectorFirst";
    case ExecutionStrategy::GraphFirst:
      return "GraphFirst";
    case ExecutionStrategy::Parallel:
      return "Parallel";
  }
  return "VectorFirst";
}

HelvoResult<Rows> execute_query(const Collection& /*collection*/, const helvoql::Query& /*query*/,
                                const helvoql::QueryParameters& /*parameters*/,
                                const ExecutionOptions& /*options*/) {
  return helvo_fail(herr::Query{"SELECT execution is not available yet"});
}

HelvoResult<Rows> dispatch_query(const Collection& /*collection*/, const helvoql::Query& /*query*/,
                                 const helvoql::QueryParameters& /*parameters*/,
                                 std::string_view /*rate_key*/,
                                 const ExecutionOptions& /*options*/) {
  return helvo_fail(herr::Query{"SELECT execution is not available yet"});
}

HelvoResult<Rows> execute_select(const Collection& /*collection*/, const helvoql::Query& /*query*/,
                                 const helvoql::QueryParameters& /*parameters*/,
                                 SelectContext& /*context*/) {
  return helvo_fail(herr::Query{"SELECT execution is not available yet"});
}

}  // namespace helvodb::exec
