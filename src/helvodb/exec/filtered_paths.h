#pragma once
// The candidate rows of the ordinary SELECT path on one collection: similarity() thresholds over
// a vector search, NEAR with a full-text MATCH, NEAR with a metadata filter (index first, scan
// first, or both), and the metadata-only cascade (secondary indexes, one equality lookup, the
// column-store mirror, the text index for LIKE, a filtered scan). Also the brute-force blocks
// the similarity executor shares: filtered scans, the capped vector scan, the similarity
// post-filter and the similarity under a NOT.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/core/options.h"
#include "helvodb/exec/select_executor.h"
#include "helvodb/filter/condition.h"
#include "helvodb/helvoql/ast/condition_functions.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::exec {

inline constexpr std::size_t kScanCap = 100000;

struct MetadataPathInput {
  const std::vector<float>* near_vector = nullptr;
  std::vector<helvoql::SimilarityTerm> similarity;
  const helvoql::Condition* where = nullptr;  // the metadata part of the WHERE
  std::size_t k = 0;
  // The caller evaluates the WHERE on the rows afterwards, so nothing here filters.
  bool deferred_filter = false;
  SearchParams search;
  std::optional<helvoql::FusionClause> fusion;
  ExecutionStrategy strategy = ExecutionStrategy::VectorFirst;
  std::uint64_t over_fetch = 1;
  ExecutionTrace* trace = nullptr;
};

HelvoResult<Rows> dispatch_metadata_only(const Collection& collection,
                                         const MetadataPathInput& input);

// The index candidates of a filtered vector search outside a planned SELECT (a search command,
// a hybrid or graph-restricted branch): the planner's selectivity estimate of the filter over
// the collection's statistics, by the planner's candidate rule.
std::size_t filtered_search_candidates(const Collection& collection,
                                       const helvodb::Condition& filter, std::size_t k);

// The pattern of the first LIKE, through Group and into And (left first).
std::optional<std::string> first_like_pattern(const helvoql::Condition& condition);

// Builds the collection's column-store mirror from every stored payload, replacing any it had.
void build_column_mirror(const Collection& collection);
// Whether the mirror is present, building it first when the collection is due one: at least
// 256 points, and full scans have examined at least as many points as it holds since the last
// build.
bool column_mirror_due(const Collection& collection);

struct ScanResult {
  Rows rows;
  std::uint64_t unscanned = 0;
};

// The unexpired points whose payload passes the filter, score 1.0, in storage order (or the
// equality index's order when its candidates are used), at most `limit`.
ScanResult scan_filtered_points(const Collection& collection, const helvodb::Condition& filter,
                                std::size_t limit, const helvoql::Condition* estimation);

// The shortest equality-index answer of the filter's Eq members.
std::optional<std::vector<std::uint64_t>> index_candidates(const Collection& collection,
                                                           const helvodb::Condition& filter);

// The k points of the filter nearest the query, by exact scoring of at most 100000 filtered
// points; best first, ties in scan order. Only Cosine scores are clamped to [-1, 1].
Rows scan_vectors_capped(const Collection& collection, const helvodb::Condition& filter,
                         std::span<const float> query, std::size_t k);

// The rows whose score against the query meets the threshold (reversed for distances), each
// taking that score; at most `keep` of them.
Rows filter_by_similarity(const Collection& collection, Rows rows, const std::string& field,
                          std::span<const float> query, double threshold, helvoql::CompareOp op,
                          std::size_t keep);

// The similarity condition under the WHERE's NOT (through And, left first).
HelvoResult<helvoql::SimilarityTerm> extract_not_similarity(
    const helvoql::Condition& condition, const helvoql::QueryParameters& parameters);

// Best first for the collection's metric (similarities descending with NaN last, distances
// ascending), stable.
void sort_rows_best_first(Rows& rows, DistanceMetric metric);

}  // namespace helvodb::exec
