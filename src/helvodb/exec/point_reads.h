#pragma once
// The point reads of the query paths: hit lists made into rows (expired points dropped), one
// named vector field of a point, points fetched by id under a filter, and a WHERE tree's AND
// conjuncts.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "helvodb/collection/collection.h"
#include "helvodb/core/error.h"
#include "helvodb/filter/condition.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/index/hnsw/hnsw_index.h"

namespace helvodb::exec {

// The first `n` hits read back under the vector store's and then the payload store's read lock,
// the clock read once; an expired hit gives no row but still counts against `n`.
std::vector<SearchResult> materialize_rows(const Collection& collection,
                                           std::span<const ScoredPoint> hits, std::size_t n);

// Field "vector": the stored vector. Any other field: the payload's top-level member, which must
// be an array of numbers ("similarity() field '{}' is not a numeric array in payload.", "...
// contains non-numeric values."). Nothing when the vector, the payload or the member is absent.
HelvoResult<std::optional<std::vector<float>>> read_vector_field(const Collection& collection,
                                                                 std::uint64_t id,
                                                                 std::string_view field);

// The unexpired points of `ids`, in id order, whose payload (null when absent) passes the
// filter, each a row of score 1.0; at most `n`, fetching `n` points first, then batches twice
// as large up to 1024, and stopping once `n` rows are kept. `store_rows`, when not empty, is the
// column store's row of each id as a lookup of the store named it.
std::vector<SearchResult> fetch_filtered_points(const Collection& collection,
                                                std::span<const std::uint64_t> ids,
                                                const helvodb::Condition& filter, std::size_t n,
                                                std::span<const std::uint64_t> store_rows = {});

// The AND conjuncts of a tree, left to right, through Group.
void collect_and_conjuncts(const helvoql::Condition& condition,
                           std::vector<const helvoql::Condition*>& out);

// A row of score 1.0 from a stored point.
SearchResult row_of_point(Point point);

}  // namespace helvodb::exec
