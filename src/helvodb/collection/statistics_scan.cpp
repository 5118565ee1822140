/*
 * Computes a collection's statistics from a sample of its payloads and from counts that the
 * caller's sources supply. compute_collection_stats makes two separate passes over the payload
 * store, one for sizes, nulls and distinct values and one for histograms, each gathering its data
 * per key before adding it to the same CollectionStats. Index entries, the average size and the
 * time follow, and the cost factors come last because they are worked out from the statistics
 * filled in so far. sorted_point_ids stands apart and merges the ids of two stores.
 */
#include "helvodb/collection/statistics_scan.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include "helvodb/core/json_values.h"

namespace helvodb {
namespace {

// std::less<> allows lookup by string_view without building a string. The ordered map also makes
// the columns come out in name order.
template <class V>
using KeyMap = std::map<std::string, V, std::less<>>;

// Returns the key's value, created empty on first sight. The reference stays valid while other
// keys are added, as std::map does not move its nodes.
template <class V>
V& entry(KeyMap<V>& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), V{}).first;
  return it->second;
}

// The payloads of the first `limit` ids the store lists, in its order; each examined id uses up
// its place whether or not a payload could be read for it.
template <class Visit>
void visit_sample(const LogPayloadStorage& store, std::size_t limit, Visit&& visit) {
  const std::vector<std::uint64_t> ids = store.ids();
  const std::size_t n = std::min(limit, ids.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto payload = store.retrieve(ids[i]);
    if (!payload || !*payload) continue;
    visit(**payload);
  }
}

struct KeyCounts {
  std::uint64_t nulls = 0;
  std::unordered_set<std::string> distinct;  // compact JSON texts: 1 and 1.0 differ
};

// Texts are held apart from numbers because a text's place is known only after the whole sample
// has been read.
struct KeyValues {
  std::vector<double> numbers;
  std::vector<std::string> strings;
};

// Null and distinct counts of every top-level key, and the compact sizes of the payloads.
void scan_counts(const LogPayloadStorage& store, CollectionStats& stats) {
  KeyMap<KeyCounts> keys;
  std::uint64_t total = 0;
  std::string text;
  visit_sample(store, kStatsSizeSample, [&](const JsonValue& payload) {
    text.clear();
    write_json_value(payload, text);
    // The size is copied out here because the loop below reuses the same buffer for single values.
    const std::uint64_t size = text.size();
    // Stops at the largest value instead of wrapping round to a small total. Comparing with max -
    // size keeps the test itself from overflowing.
    total = total > std::numeric_limits<std::uint64_t>::max() - size
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
    // A payload that is not an object counts towards the size but has no keys to examine.
    if (!payload.is_object()) return;
    for (const auto& [key, value] : payload.as_object()) {
      KeyCounts& counts = entry(keys, key);
      if (value.is_null()) {
        ++counts.nulls;
      } else {
        text.clear();
        write_json_value(value, text);
        // Nulls stay out of the distinct set: the values 7, null, 7 and "7" give one null and two
        // distinct texts, since the string keeps its quotes.
        counts.distinct.insert(text);
      }
    }
  });
  stats.total_size_bytes = total;
  stats.payload_size_bytes = total;
  for (const auto& [key, counts] : keys) {
    if (counts.distinct.empty()) continue;  // a key seen only as null gets no entry
    ColumnStats column;
    column.name = key;
    column.null_count = counts.nulls;
    // Counted over the sample and not scaled up to the whole collection.
    column.distinct_count = counts.distinct.size();
    column.distinct_values = counts.distinct.size();
    stats.add_column_stats(column);
  }
}

// Histograms over every key's numbers, texts counted by their place in the key's sorted texts.
void scan_histograms(const LogPayloadStorage& store, CollectionStats& stats) {
  KeyMap<KeyValues> keys;
  visit_sample(store, kStatsHistogramSample, [&](const JsonValue& payload) {
    if (!payload.is_object()) return;
    for (const auto& [key, value] : payload.as_object()) {
      // Booleans, nulls, arrays and objects add nothing to a histogram.
      if (value.is_number()) {
        entry(keys, key).numbers.push_back(value.number_as_double());
      } else if (value.is_string()) {
        entry(keys, key).strings.push_back(value.as_string());
      }
    }
  });
  for (auto& [key, values] : keys) {
    if (!values.strings.empty()) {
      // The views point into values.strings, which must stay unchanged until the places are worked
      // out; only values.numbers grows meanwhile.
      std::vector<std::string_view> sorted(values.strings.begin(), values.strings.end());
      std::ranges::sort(sorted);
      const auto [last, end] = std::ranges::unique(sorted);
      sorted.erase(last, end);
      // The texts "b", "a", "b" sort to "a", "b" and give 1, 0, 1, so repeats keep their weight in
      // the histogram. Each text is in the sorted list, so lower_bound lands exactly on it. The
      // places join any real numbers of the same key.
      for (const std::string& s : values.strings) {
        values.numbers.push_back(
            static_cast<double>(std::ranges::lower_bound(sorted, s) - sorted.begin()));
      }
    }
    if (values.numbers.empty()) continue;
    // The numbers are moved out, which is fine as each key is visited once and its values are not
    // read again.
    stats.build_column_histogram(key, std::move(values.numbers), kStatsHistogramBuckets);
  }
}

}  // namespace

HelvoResult<CollectionStats> compute_collection_stats(const StatisticsSources& sources) {
  CollectionStats stats;
  // A source that is not set counts as 0, like the two index counts below.
  const std::uint64_t points = sources.point_count ? sources.point_count() : 0;
  stats.total_points = points;
  stats.row_count = points;
  if (sources.payloads != nullptr) {
    scan_counts(*sources.payloads, stats);
    scan_histograms(*sources.payloads, stats);
  }
  const std::uint64_t vector_entries =
      sources.vector_index_entries ? sources.vector_index_entries() : 0;
  // This entry is written even with 0 entries, while the text index below appears only when it has
  // documents.
  stats.index_stats.insert_or_assign("hnsw_primary",
                                     IndexStats{"hnsw_primary", "HNSW", vector_entries, 0, 0});
  const std::uint64_t documents = sources.text_index_documents ? sources.text_index_documents() : 0;
  if (documents > 0) {
    stats.index_stats.insert_or_assign("bm25_text",
                                       IndexStats{"bm25_text", "BM25", documents, 0, 0});
  }
  // The sizes cover at most the first sample while the row count is the whole collection.
  stats.avg_row_size_bytes = stats.row_count > 0 ? stats.total_size_bytes / stats.row_count : 0;
  // A clock given in the sources replaces the system's, so the caller can decide the recorded
  // time.
  const WallClock& clock = sources.wall_clock ? sources.wall_clock : system_wall_clock();
  stats.last_analyzed_epoch_ms = epoch_millis(clock());
  stats.calibrated_cost_factors = calibrate_cost_factors(stats);
  return stats;
}

std::vector<std::uint64_t> sorted_point_ids(const VectorStorage& vectors,
                                            const LogPayloadStorage& payloads) {
  std::vector<std::uint64_t> ids = vectors.ids();
  std::vector<std::uint64_t> more = payloads.ids();
  ids.insert(ids.end(), more.begin(), more.end());
  // unique removes only neighbouring repeats, so the sort must come first. Vector ids 3, 1 and
  // payload ids 2, 3 give 1, 2, 3; a point found in just one of the stores is kept.
  std::ranges::sort(ids);
  const auto [last, end] = std::ranges::unique(ids);
  ids.erase(last, end);
  return ids;
}

}  // namespace helvodb
