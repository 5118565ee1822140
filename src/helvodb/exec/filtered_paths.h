#pragma once
// The candidate rows of the ordinary SELECT path on one collection: similarity() thresholds over
// a vector search, NEAR with a full-text MATCH, NEAR with a metadata filter (index first, scan
// first, or both), and the metadata-only cascade (secondary indexes, one equality lookup, the
// column-store mirror, the text index for LIKE, a filtered scan). Also the brute-force blocks
// the similarity executor shares: filtered scans, the capped vector scan, the similarity
// post-filter and the similarity under a NOT.

#include <cstdint>
#include <functional>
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
#include "helvodb/helvoql/planner/run_plan.h"
#include "helvodb/storage/bitmap.h"

namespace helvodb::exec {

inline constexpr std::size_t kScanCap = 100000;

// What the planner asks of one collection while it picks a SELECT's candidate path, answered
// from the secondary indexes, the column mirror, the text index and the WHERE's graph patterns;
// each answer is read once and kept, so the run that follows takes the rows or ids it found.
class CollectionCandidateFacts final : public helvoql::CandidateFacts {
 public:
  using GraphIds = std::function<HelvoResult<std::optional<std::vector<std::uint64_t>>>()>;
  // `filter` is the WHERE without its vector leaves (or none); `graph_ids` gives the ids the
  // WHERE's graph patterns match (empty: none are asked).
  CollectionCandidateFacts(const Collection& collection, const helvoql::Condition* filter,
                           GraphIds graph_ids = {});
  // A compiled filter (a search command's, a branch's metadata part), read back as a WHERE for
  // the statistics' estimates.
  CollectionCandidateFacts(const Collection& collection, const helvodb::Condition& compiled);

  std::optional<std::uint64_t> filter_index_ids() override;
  std::optional<std::uint64_t> equality_index_ids() override;
  bool conjunct_equality_index() override;
  bool mirror_answers(std::uint64_t k) override;
  bool like_answers(std::uint64_t k) override;
  bool graph_pattern_ids() override;
  std::uint64_t indexed_vectors() override;
  std::uint64_t point_count() override;
  std::optional<std::uint64_t> scan_index_ids() override;
  bool ordered_index_complete(std::string_view field) override;
  // The ids a planned filtered scan reads in place of every point, when the plan says so.
  const std::vector<std::uint64_t>* scan_order(const helvoql::SelectPlan::Candidates& node);

  // The filter with its vector predicates stripped, and its compiled form; none without one.
  const helvoql::Condition* stripped() const { return stripped_ ? &*stripped_ : nullptr; }
  const helvodb::Condition* compiled() const { return compiled_ ? &*compiled_ : nullptr; }
  // For the run: what the questions above found (asked now when they were not yet).
  const std::optional<Bitmap>& filter_ids();
  std::optional<std::vector<std::uint64_t>> equality_ids();
  std::optional<Rows> take_mirror_rows(std::size_t k);
  std::optional<Rows> take_like_rows(std::size_t k);
  HelvoResult<std::optional<std::vector<std::uint64_t>>> take_graph_ids();

 private:
  const Collection& collection_;
  std::optional<helvoql::Condition> stripped_;
  std::optional<helvodb::Condition> compiled_;
  GraphIds graph_query_;
  std::optional<std::optional<Bitmap>> filter_ids_;
  std::optional<std::optional<std::vector<std::uint64_t>>> equality_ids_;
  std::optional<std::optional<std::vector<std::uint64_t>>> conjunct_ids_;
  std::optional<std::optional<Rows>> mirror_rows_;
  std::optional<std::optional<Rows>> like_rows_;
  std::optional<std::optional<std::vector<std::uint64_t>>> scan_ids_;
  std::optional<HelvoResult<std::optional<std::vector<std::uint64_t>>>> graph_ids_;
};

// The candidate node of a planned SELECT and what it reads: the NEAR vector, the similarity
// terms, the metadata part of the WHERE, the statement's search options and fusion.
struct MetadataPathInput {
  const std::vector<float>* near_vector = nullptr;
  std::vector<helvoql::SimilarityTerm> similarity;
  const helvoql::Condition* where = nullptr;  // the metadata part of the WHERE
  SearchParams search;
  std::optional<helvoql::FusionClause> fusion;
  const helvoql::SelectPlan::Candidates* node = nullptr;
  CollectionCandidateFacts* facts = nullptr;
  ExecutionTrace* trace = nullptr;
};

// Runs the plan's candidate node. The trace records the path that produced the rows: the node's
// own, or the scan a mirror or LIKE node completes with when its structure could not answer
// after all (a mirror dropped since the plan was made).
HelvoResult<Rows> run_candidates(const Collection& collection, const MetadataPathInput& input);

// A filtered vector search that is not a SELECT's (a search command, the hybrid search's dense
// branch): planned (`plan_filtered_search`: the index width and the walk over the ids the
// secondary indexes allow), then run by the collection's filtered search.
HelvoResult<Rows> filtered_vector_search(const Collection& collection, std::span<const float> query,
                                         std::size_t k, const Filter& filter,
                                         const SearchParams& params = {});

// The pattern of the first LIKE, through Group and into And (left first).
std::optional<std::string> first_like_pattern(const helvoql::Condition& condition);

// Builds the collection's column-store mirror from every stored payload, replacing any it had.
void build_column_mirror(const Collection& collection);
// Whether the mirror is present, building it first when the collection is due one: at least
// 256 points (a graph's nodes counted, stored vectors or not), and full scans have examined at
// least as many points as it holds since the last build.
bool column_mirror_due(const Collection& collection);

struct ScanResult {
  Rows rows;
  std::uint64_t unscanned = 0;
};

// The unexpired points whose payload passes the filter, score 1.0, in storage order (or in
// `order`, the ids the plan has the scan read instead of every point), at most `limit`.
ScanResult scan_filtered_points(const Collection& collection, const helvodb::Condition& filter,
                                std::size_t limit, const std::vector<std::uint64_t>* order);

// The shortest equality-index answer of the filter's Eq members.
std::optional<std::vector<std::uint64_t>> index_candidates(const Collection& collection,
                                                           const helvodb::Condition& filter);

// The k points of the filter nearest the query, by exact scoring of at most 100000 filtered
// points (read in `order` when given); best first, ties in scan order. Only Cosine scores are
// clamped to [-1, 1].
Rows scan_vectors_capped(const Collection& collection, const helvodb::Condition& filter,
                         std::span<const float> query, std::size_t k,
                         const std::vector<std::uint64_t>* order);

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
