/*
 * Dispatches a search plan to the matching HnswIndex method in two steps: walks that need no
 * filter return from the first switch, and the Allowed walks go on to the null check and the
 * second.
 */
#include "helvodb/index/hnsw/index_search_plan.h"

namespace helvodb {

HelvoResult<std::vector<ScoredPoint>> search_index(const HnswIndex& index,
                                                   std::span<const float> query, std::size_t k,
                                                   const IndexSearchPlan& plan) {
  using Walk = IndexSearchPlan::Walk;
  switch (plan.walk) {
    case Walk::Balanced:
      return index.search(query, k);
    case Walk::Quality:
      return index.search_with_quality(query, k, plan.quality);
    case Walk::Width:
      return index.search_with_ef(query, k, plan.ef);
    case Walk::Rerank:
      return index.search_with_rerank(query, k, plan.rerank, plan.quality);
    case Walk::AllowedCandidates:
    case Walk::AllowedExact:
    case Walk::AllowedGraph:
      break;
  }
  // Must come before the second switch, whose every branch dereferences the bitmap.
  if (plan.allowed == nullptr) return std::vector<ScoredPoint>{};
  switch (plan.walk) {
    case Walk::AllowedCandidates:
      return index.filtered_candidates(query, k, plan.ef, *plan.allowed);
    case Walk::AllowedExact:
      return index.score_candidates_exact(*plan.allowed, query, k);
    // Only AllowedGraph can arrive here, as the first switch returned for the unfiltered walks.
    default:
      return index.search_with_filter(query, k, plan.quality, *plan.allowed);
  }
}

}  // namespace helvodb
