// Sparse vectors: points written with one beside their dense vector, searches of a sparse
// index, and the dense and sparse searches fused.

#include <algorithm>
#include <chrono>
#include <utility>

#include "helvodb/core/fusion.h"
#include "helvodb_commands/answers.h"
#include "helvodb_commands/command_families.h"
#include "helvodb_commands/command_helpers.h"

namespace tavlo::helvodb_commands {

namespace {

using helvodb::Collection;
using helvodb::Database;
using Clock = std::chrono::steady_clock;

// Writes the whole request through one upsert call and answers with the number of points received.
// That number counts request entries, so an id given twice counts twice.
CommandReply sparse_upsert(CommandContext& call) {
  auto request = call.read<SparseUpsertRequest>("request");
  if (!request) return std::move(request).error();
  const std::uint64_t count = request->points.size();
  auto written = call.with_database([&](Database& db) -> HelvoDbResult<void> {
    auto collection = require_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    // Every sparse vector converts before anything is written.
    std::vector<helvodb::Point> points;
    points.reserve(request->points.size());
    // The loop takes each point by non-const reference because it moves the vector and payload out
    // of the request. After it, the request's points are hollow, so the callback can do its work
    // only once.
    for (SparsePointInput& p : request->points) {
      // Stays empty for a point without a sparse vector, which keeps that case distinct from a
      // point carrying an empty set of them.
      std::optional<helvodb::NamedSparseVectors> sparse;
      if (p.sparse_vector) {
        auto converted = parse_sparse_vector_arg(*p.sparse_vector);
        if (!converted) return std::unexpected(std::move(converted).error());
        sparse.emplace();
        sparse->emplace("", std::move(*converted));
      }
      points.push_back({p.id, std::move(p.vector), std::move(p.payload), std::move(sparse)});
    }
    if (auto done = collection->upsert(std::move(points)); !done) {
      return std::unexpected(HelvoDbError(std::move(done).error()));
    }
    return {};
  });
  if (!written) return error_reply(std::move(written).error());
  // Sent only after the write has succeeded and the database callback has returned; a failed
  // conversion or upsert leaves the function earlier and announces nothing.
  call.emit_collection_updated(request->collection, "sparse_upsert", count);
  return json_reply(std::to_string(count));
}

// The sparse vector is parsed inside the callback, after the lookup, so an unknown collection is
// reported before a malformed query vector.
CommandReply sparse_search(CommandContext& call) {
  auto request = call.read<SparseSearchRequest>("request");
  if (!request) return std::move(request).error();
  const auto start = Clock::now();
  auto rows = call.with_database([&](Database& db) -> HelvoDbResult<std::vector<SearchResultRow>> {
    auto collection = lookup_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    auto query = parse_sparse_vector_arg(request->sparse_vector);
    if (!query) return std::unexpected(std::move(query).error());
    auto found = collection->sparse_search(*query, static_cast<std::size_t>(request->top_k),
                                           request->index_name.value_or(""));
    if (!found) return std::unexpected(HelvoDbError(std::move(found).error()));
    return to_search_rows(std::move(*found));
  });
  if (!rows) return error_reply(std::move(rows).error());
  return json_reply(search_response(*rows, elapsed_ms(start)));
}

// The dense and the sparse candidates of the default index fused by RRF (k 60), the first k
// entries read back; a search that fails gives an empty list, and one list alone is used as it
// is.
HelvoDbResult<Collection::Rows> hybrid_sparse(const Collection& c, const std::vector<float>& dense,
                                              const helvodb::SparseVector& sparse,
                                              std::uint64_t top_k) {
  const auto k = static_cast<std::size_t>(top_k);
  // Each side fetches more than k so that a point ranked low in one list can still rise through
  // the other. The larger of 2k and k + 10 wins: k = 3 gives max(6, 13) = 13, k = 20 gives max(40,
  // 30) = 40, and they meet at k = 10. Both sums saturate at SIZE_MAX, since a wrapped value could
  // ask for fewer candidates than k.
  const std::size_t candidates =
      std::max(k > SIZE_MAX / 2 ? SIZE_MAX : 2 * k, k > SIZE_MAX - 10 ? SIZE_MAX : k + 10);
  helvodb::RankedList dense_list;
  if (auto hits = c.search_ids(dense, candidates)) {
    for (const auto& h : *hits) dense_list.push_back({h.id, h.score});
  }
  helvodb::RankedList sparse_list;
  // These hits carry whole points, but only id and score are kept, so that both lists have the
  // same form for fusing; the points are read again by id at the end.
  if (auto hits = c.sparse_search(sparse, candidates, "")) {
    for (const auto& h : *hits) sparse_list.push_back({h.point.id, h.score});
  }
  helvodb::RankedList fused;
  if (!dense_list.empty() && !sparse_list.empty()) {
    // RRF works from positions in the lists, not from raw scores, so dense and sparse scores need
    // no common scale. It also means the scores returned are fusion scores on this path, but the
    // search's own scores when just one list had hits.
    auto merged =
        helvodb::fuse(helvodb::fusion::Rrf{60}, {std::move(dense_list), std::move(sparse_list)});
    if (!merged) {
      return std::unexpected(HelvoDbError(helvodb::HelvoError(
          helvodb::herr::Config{"Fusion error: " + helvodb::fusion_error_text(merged.error())})));
    }
    fused = std::move(*merged);
  } else {
    fused = dense_list.empty() ? std::move(sparse_list) : std::move(dense_list);
  }
  // Cutting to k before the points are read avoids loading candidates that would be thrown away.
  if (fused.size() > k) fused.resize(k);
  std::vector<std::uint64_t> ids;
  ids.reserve(fused.size());
  for (const auto& h : fused) ids.push_back(h.id);
  std::vector<std::optional<helvodb::Point>> points = c.get_points(ids);
  Collection::Rows rows;
  // points[i] is paired with fused[i] by position, so the score must be taken with the same index
  // even after gaps. Skipped entries are not replaced from further down the ranking, so fewer than
  // k rows can come back.
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!points[i]) continue;  // deleted or expired since it was found
    rows.push_back({std::move(*points[i]), fused[i].score, std::nullopt});
  }
  return rows;
}

// The dense vector is checked before hybrid_sparse runs because that function reads a failed
// search as no hits, which would hide the error behind sparse-only results.
CommandReply hybrid_sparse_search(CommandContext& call) {
  auto request = call.read<HybridSparseSearchRequest>("request");
  if (!request) return std::move(request).error();
  const auto start = Clock::now();
  auto rows = call.with_database([&](Database& db) -> HelvoDbResult<std::vector<SearchResultRow>> {
    auto collection = lookup_vector_collection(db, request->collection);
    if (!collection) return std::unexpected(std::move(collection).error());
    // A dense vector of the wrong length is the caller's error, not an empty dense half.
    if (auto checked = collection->check_vector_search(request->vector); !checked) {
      return std::unexpected(HelvoDbError(std::move(checked).error()));
    }
    auto query = parse_sparse_vector_arg(request->sparse_vector);
    if (!query) return std::unexpected(std::move(query).error());
    auto found = hybrid_sparse(*collection, request->vector, *query, request->top_k);
    if (!found) return std::unexpected(std::move(found).error());
    return to_search_rows(std::move(*found));
  });
  if (!rows) return error_reply(std::move(rows).error());
  return json_reply(search_response(*rows, elapsed_ms(start)));
}

}  // namespace

// Binds each command name to its handler; the handlers are private to this file, so one left out
// of the table could not be called.
void register_sparse_commands(CommandTable& table) {
  table.add("sparse_upsert", sparse_upsert);
  table.add("sparse_search", sparse_search);
  table.add("hybrid_sparse_search", hybrid_sparse_search);
}

}  // namespace tavlo::helvodb_commands
