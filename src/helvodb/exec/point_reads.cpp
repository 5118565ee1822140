/*
 * Turns point ids and search hits into result rows and reads single vectors for similarity
 * conditions. Rows come either from scored hits, materialized under both storage locks, or from
 * plain ids, fetched in growing batches and filtered by payload. A separate helper splits a WHERE
 * tree into the conditions that must all hold.
 */
#include "helvodb/exec/point_reads.h"

#include <algorithm>
#include <string>

namespace helvodb::exec {

std::vector<SearchResult> materialize_rows(const Collection& collection,
                                           std::span<const ScoredPoint> hits, std::size_t n) {
  const std::uint64_t now = collection.now_seconds();
  // Both locks are held until the rows are built, because materialize_hits works on references to
  // the stores they guard.
  auto vector_lock = collection.vector_storage->lock_shared();
  auto payload_lock = collection.payload_storage->lock_shared();
  return materialize_hits(hits, n, now, *collection.vector_storage->get(),
                          *collection.payload_storage->get());
}

// The name "vector" selects the stored vector, so a payload member of that name is not reachable
// here. For other names, a missing payload, a payload that is no object or an absent member gives
// an empty optional, while a member of the wrong type is an error. An empty array gives a present
// vector of length zero.
HelvoResult<std::optional<std::vector<float>>> read_vector_field(const Collection& collection,
                                                                 std::uint64_t id,
                                                                 std::string_view field) {
  if (field == "vector") {
    auto read = collection.vector_storage->read(
        [&](const std::unique_ptr<MmapStorage>& store) { return store->retrieve(id); });
    if (!read) return helvo_fail(HelvoError(read.error()));
    return std::move(*read);
  }
  auto read = collection.payload_storage->read(
      [&](const std::unique_ptr<LogPayloadStorage>& store) { return store->retrieve(id); });
  if (!read) return helvo_fail(HelvoError(read.error()));
  if (!*read || !(*read)->is_object()) return std::optional<std::vector<float>>{};
  const JsonValue* member = (*read)->find(field);
  if (member == nullptr) return std::optional<std::vector<float>>{};
  if (!member->is_array()) {
    return helvo_fail(herr::Query{"similarity() field '" + std::string(field) +
                                  "' is not a numeric array in payload."});
  }
  std::vector<float> out;
  out.reserve(member->as_array().size());
  for (const JsonValue& item : member->as_array()) {
    if (!item.is_number()) {
      return helvo_fail(herr::Query{"similarity() field '" + std::string(field) +
                                    "' contains non-numeric values."});
    }
    // Payload numbers are narrowed from double to float, so 0.1 becomes the nearest float.
    out.push_back(static_cast<float>(item.number_as_double()));
  }
  return std::optional<std::vector<float>>(std::move(out));
}

// No similarity was computed for such a row, so it gets a constant score.
SearchResult row_of_point(Point point) {
  SearchResult row;
  row.point = std::move(point);
  row.score = 1.0F;
  return row;
}

std::vector<SearchResult> fetch_filtered_points(const Collection& collection,
                                                std::span<const std::uint64_t> ids,
                                                const helvodb::Condition& filter, std::size_t n,
                                                std::span<const std::uint64_t> store_rows) {
  // The first batch reads only as many points as rows are wanted (an index's answer usually
  // passes the filter whole); each later one twice as many, up to 1024, so a filter that drops
  // most points still reads in large batches.
  constexpr std::size_t kMaxBatch = 1024;
  std::vector<SearchResult> rows;
  // Room for the rows up front, within bounds (a long id list may keep few of them).
  constexpr std::size_t kReserveCap = std::size_t{1} << 17;
  rows.reserve(std::min({n, ids.size(), kReserveCap}));
  const JsonValue null_payload;
  // The lower bound of 1 keeps the step from being zero. With n = 0 the loop does not run at all.
  std::size_t size = std::clamp<std::size_t>(n, 1, kMaxBatch);
  // start advances by the size just read before size doubles; the other order would skip ids. For
  // n = 10 the batches are 10, 20, 40 and so on up to 640, then 1024.
  for (std::size_t start = 0; start < ids.size() && rows.size() < n;
       start += size, size = std::min(2 * size, kMaxBatch)) {
    const std::size_t count = std::min(size, ids.size() - start);
    const auto batch = ids.subspan(start, count);
    // store_rows pairs with ids by position, so it is sliced alike; when the lengths differ it is
    // ignored and an empty span is passed.
    const auto named =
        store_rows.size() == ids.size() ? store_rows.subspan(start, count) : store_rows.first(0);
    for (auto& point : collection.get_points_unexpired(batch, named)) {
      if (!point) continue;
      // A point without a payload is tested against a JSON null, so the filter itself decides
      // whether it stays.
      if (!filter.matches(point->payload ? *point->payload : null_payload)) continue;
      rows.push_back(row_of_point(std::move(*point)));
      if (rows.size() >= n) break;
    }
  }
  return rows;
}

// Appends left to right without clearing out. For a AND (b AND (c OR d)) it adds a, b and the
// whole c OR d, since only AND and parentheses are opened. The pointers refer into the condition
// tree, which must outlive them.
void collect_and_conjuncts(const helvoql::Condition& condition,
                           std::vector<const helvoql::Condition*>& out) {
  if (const auto* both = condition.get_if<helvoql::Condition::And>()) {
    collect_and_conjuncts(*both->left, out);
    collect_and_conjuncts(*both->right, out);
  } else if (const auto* group = condition.get_if<helvoql::Condition::Group>()) {
    collect_and_conjuncts(*group->inner, out);
  } else {
    out.push_back(&condition);
  }
}

}  // namespace helvodb::exec
