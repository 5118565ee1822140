/*
 * Finds a SELECT's candidate rows along the path its plan names. run_candidates switches on that
 * path to a vector search, a scan, a fusion of vector and text hits, or a fetch by metadata alone.
 * CollectionCandidateFacts runs index lookups and trial fetches when first asked and keeps the
 * outcome, so work done to answer a question about a path can be used again when that path runs.
 * Full scans add the points they examine to a counter on the collection; once it reaches the
 * collection's size, column_mirror_due builds the column store that later scans and lookups read.
 */
#include "helvodb/exec/filtered_paths.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "helvodb/collection/search_plan.h"
#include "helvodb/collection/secondary_reads.h"
#include "helvodb/core/fusion.h"
#include "helvodb/core/log.h"
#include "helvodb/core/saturating.h"
#include "helvodb/exec/point_reads.h"
#include "helvodb/exec/query_guard.h"
#include "helvodb/exec/row_where.h"
#include "helvodb/exec/where_filter.h"
#include "helvodb/helvoql/planner/estimates.h"
#include "helvodb/helvoql/planner/strategy.h"
#include "helvodb/index/deferred/pending_vector_buffer.h"
#include "helvodb/index/parallel.h"
#include "helvodb/index/simd/distance.h"
#include "helvodb/index/total_order.h"

namespace helvodb::exec {

using helvoql::FusionClauseStrategy;

namespace {

// A collection holding fewer rows than this gets no mirror from column_mirror_due, however often
// it is scanned.
constexpr std::uint64_t kMirrorMinimum = 256;
// The shortest text, in bytes and without its outer percent signs, for which a LIKE pattern is
// tried on the text index.
constexpr std::size_t kLikeMinimum = 3;

// Where a path tries several sources, as Mirror does, this is called only after one has answered,
// so the recorded name is that of the source the rows came from.
void trace_path(const MetadataPathInput& input, std::string_view path) {
  if (input.trace != nullptr) input.trace->candidate_path = std::string(path);
}

std::size_t k_of(const MetadataPathInput& input) {
  return static_cast<std::size_t>(input.node->fetch);
}

// Whether `a` is a strictly better score than `b` for the metric.
bool strictly_better(float a, float b, bool higher_is_better) {
  // A NaN beats nothing and every number beats it, so it ranks last; of two NaNs neither is
  // better.
  if (higher_is_better) {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a > b;
  }
  // Keys are compared because a plain `<` is false both ways for a NaN, which would make it tie
  // with every number and leave a sort without a consistent order.
  return total_order_key(a) < total_order_key(b);
}

// The rows whose payload passes the filter (null when absent), in order, at most k.
Rows keep_matching(Rows rows, const Condition& filter, std::size_t k) {
  const JsonValue null_payload;
  Rows out;
  for (SearchResult& row : rows) {
    // Checked before the filter, so a k of 0 gives no rows and nothing is tested after the k-th
    // match.
    if (out.size() >= k) break;
    if (filter.matches(row.point.payload ? *row.point.payload : null_payload)) {
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Numbers all become doubles, so 5 and 5.0 share one key. Above 2^53 neighbouring integers can
// share one too: 9007199254740993 turns into 9007199254740992. A literal of another kind has no
// key, and an equality with it is not looked up in an index.
std::optional<SecondaryIndexKey> literal_key(const helvoql::Value& value) {
  using V = helvoql::Value;
  if (const auto* i = value.get_if<V::Integer>()) {
    return SecondaryIndexKey(static_cast<double>(i->value));
  }
  if (const auto* u = value.get_if<V::UnsignedInteger>()) {
    return SecondaryIndexKey(static_cast<double>(u->value));
  }
  if (const auto* f = value.get_if<V::Float>()) return SecondaryIndexKey(f->value);
  if (const auto* s = value.get_if<V::String>()) return SecondaryIndexKey(s->value);
  if (const auto* b = value.get_if<V::Boolean>()) return SecondaryIndexKey(b->value);
  return std::nullopt;
}

// An Eq comparison with a literal of an indexable kind: (field, key).
std::optional<std::pair<std::string, SecondaryIndexKey>> eq_literal(
    const helvoql::Condition& condition) {
  const auto* comparison = condition.get_if<helvoql::Comparison>();
  if (comparison == nullptr || comparison->op != helvoql::CompareOp::Eq) return std::nullopt;
  auto key = literal_key(comparison->value);
  if (!key) return std::nullopt;
  return std::make_pair(comparison->column, std::move(*key));
}

// The hybrid text path's answer from the collection's own RRF or weighted search.
HelvoResult<Rows> hybrid_search_with(const Collection& collection, std::span<const float> vector,
                                     const std::string& text, std::size_t k,
                                     std::optional<float> weight, const Condition* filter) {
  if (filter != nullptr) {
    return collection.hybrid_search_filtered(vector, text, k, weight, std::nullopt,
                                             Filter{*filter});
  }
  return collection.hybrid_search(vector, text, k, weight, std::nullopt);
}

// Fuses two ranked lists here for the strategies that do not go through the collection's own
// hybrid search. Both searches deliver ids and scores, the lists are fused, and only then are the
// points of the fused ids materialized. The filter runs last, over rows already fused, so the
// answer can hold fewer than k.
HelvoResult<Rows> inline_fusion(const Collection& collection, std::span<const float> vector,
                                const std::string& text, std::size_t k,
                                const FusionStrategy& strategy, const Condition* filter) {
  // Each list is fetched deeper than k, as a point ranked low in one may rise through the other: k
  // = 5 asks for 15, k = 50 for 100. The saturating forms keep a huge k from wrapping round to a
  // small count.
  const std::size_t c = std::max(saturating_add(k, 10), saturating_mul(2, k));
  const CollectionConfig config = collection.config();
  // Checked before either search, so a query of the wrong length is reported as a dimension error.
  if (vector.size() != config.dimension) {
    return helvo_fail(
        herr::DimensionMismatch{static_cast<std::size_t>(config.dimension), vector.size()});
  }
  RankedList dense_list;
  for (const ScoredPoint& hit : TAVLO_TRY(collection.search_ids(vector, c))) {
    dense_list.push_back({hit.id, hit.score});
  }
  RankedList text_list;
  for (const SearchResult& row : collection.text_search(text, c)) {
    text_list.push_back({row.point.id, row.score});
  }
  const auto fused =
      TAVLO_TRY(fuse_two_lists(strategy, std::move(dense_list), std::move(text_list)));
  std::vector<ScoredPoint> hits;
  hits.reserve(fused.size());
  for (const RankedHit& h : fused) hits.push_back({h.id, h.score});
  // All fused hits are read, not just k, because the filter may reject some of them; without a
  // filter the cut to k comes right after.
  Rows rows = materialize_rows(collection, hits, hits.size());
  if (filter != nullptr) return keep_matching(std::move(rows), *filter, k);
  if (rows.size() > k) rows.resize(k);
  return rows;
}

// What remains of the WHERE once its vector predicates are stripped becomes the filter; if nothing
// remains, the search runs without one. Both `where` and `near_vector` must be set, as they are
// dereferenced unchecked.
HelvoResult<Rows> hybrid_text_path(const Collection& collection, const MetadataPathInput& input,
                                   const std::string& text) {
  std::optional<Condition> filter;
  if (auto stripped = helvoql::strip_vector_predicates(*input.where)) {
    filter = to_filter_condition(*stripped);
  }
  const Condition* f = filter ? &*filter : nullptr;
  const std::vector<float>& vector = *input.near_vector;
  if (!input.fusion)
    return hybrid_search_with(collection, vector, text, k_of(input), std::nullopt, f);
  const helvoql::FusionClause& fusion = *input.fusion;
  switch (fusion.strategy) {
    case FusionClauseStrategy::Rrf: {
      std::optional<float> weight;
      // A missing weight stays missing instead of getting a default, so FUSION with Rrf and no
      // weight makes the same call as no FUSION clause at all.
      if (fusion.vector_weight) weight = static_cast<float>(*fusion.vector_weight);
      return hybrid_search_with(collection, vector, text, k_of(input), weight, f);
    }
    case FusionClauseStrategy::Weighted: {
      const auto v = static_cast<float>(fusion.vector_weight.value_or(0.5));
      const auto g = static_cast<float>(fusion.graph_weight.value_or(0.5));
      // The search takes one weight, so the pair is reduced to the vector's share: 0.6 and 0.2
      // give 0.75. A sum of zero or less cannot be divided by in a useful way and gives an even
      // split.
      const float weight = v + g <= 0.0F ? 0.5F : v / (v + g);
      return hybrid_search_with(collection, vector, text, k_of(input), weight, f);
    }
    case FusionClauseStrategy::Maximum:
      return inline_fusion(collection, vector, text, k_of(input), fusion::Maximum{}, f);
    case FusionClauseStrategy::Average:
      return inline_fusion(collection, vector, text, k_of(input), fusion::Average{}, f);
    case FusionClauseStrategy::Rsf: {
      float d = fusion.dense_weight.value_or(0.5F);
      float s = fusion.sparse_weight.value_or(0.5F);
      // Weights are used only when neither is negative and they add up to 1 within 0.001: 0.7 and
      // 0.3 pass. A dense weight of 0.7 alone meets the default 0.5, sums to 1.2, and both go back
      // to 0.5.
      if (d < 0.0F || s < 0.0F || std::fabs(d + s - 1.0F) > 0.001F) d = s = 0.5F;
      return inline_fusion(collection, vector, text, k_of(input), fusion::RelativeScore{d, s}, f);
    }
  }
  return Rows{};
}

// The index's filtered search as the plan walks it, over the ids the planner was told of.
HelvoResult<Rows> planned_index_search(const Collection& collection, const MetadataPathInput& input,
                                       const Condition& filter, std::size_t c) {
  // Held by reference because the search receives the address of the bitmap inside the facts. When
  // the indexes cannot resolve the filter, the pointer is null and the search has the filter alone
  // to go by.
  const std::optional<Bitmap>& allowed = input.facts->filter_ids();
  return collection.search(
      *input.near_vector, k_of(input),
      filtered_search(Filter{filter}, c, input.node->walk, allowed ? &*allowed : nullptr,
                      k_of(input), input.search));
}

// The index's filtered search for `c` rows; when fewer than `k` survive the post-filter and the
// index did not see every point, the exact scan completes the answer, so a selective filter
// never cuts rows that exist.
HelvoResult<Rows> vector_first(const Collection& collection, const MetadataPathInput& input,
                               const Condition& filter, std::size_t c) {
  // `c` is the plan's search width and may exceed k.
  Rows rows = TAVLO_TRY(planned_index_search(collection, input, filter, c));
  // The over-fetch only buys candidates for the filter: the answer is the k best.
  if (rows.size() >= k_of(input)) {
    rows.resize(k_of(input));
    return rows;
  }
  Rows scanned = scan_vectors_capped(collection, filter, *input.near_vector, k_of(input),
                                     input.facts->scan_order(*input.node));
  // The scan looks for at most k matches of the same filter, so a result no larger than the
  // index's adds no rows and the index's answer stands.
  if (scanned.size() <= rows.size()) return rows;
  std::unordered_map<std::uint64_t, std::size_t> at;
  Rows merged = std::move(rows);
  for (std::size_t i = 0; i < merged.size(); ++i) at.emplace(merged[i].point.id, i);
  for (SearchResult& row : scanned) {
    // For a point found by both, the index's row and score stay. With k = 10, 4 rows from the
    // index and 10 from the scan with 3 in common, 11 are merged and the sort below decides which
    // one goes.
    if (at.contains(row.point.id)) continue;
    at.emplace(row.point.id, merged.size());
    merged.push_back(std::move(row));
  }
  sort_rows_best_first(merged, collection.metric());
  if (merged.size() > k_of(input)) merged.resize(k_of(input));
  return merged;
}

// Serves the three plans that search a vector under a filter, and dereferences both without a
// check. NearIndex and NearScan each start from one source; any other path that comes here runs
// both sources and merges them.
HelvoResult<Rows> filtered_near_path(const Collection& collection, const MetadataPathInput& input) {
  const std::vector<float>& near = *input.near_vector;
  const Condition& filter = *input.facts->compiled();
  const std::size_t c = static_cast<std::size_t>(input.node->width);
  if (input.node->path == helvoql::CandidatePath::NearIndex) {
    trace_path(input, "near_index");
    return vector_first(collection, input, filter, c);
  }
  if (input.node->path == helvoql::CandidatePath::NearScan) {
    trace_path(input, "near_scan");
    return scan_vectors_capped(collection, filter, near, k_of(input),
                               input.facts->scan_order(*input.node));
  }
  trace_path(input, "near_parallel");
  HelvoResult<Rows> indexed = Rows{};
  Rows scanned;
  // Two jobs with a grain of one, but the inner loop also copes with one call receiving both. The
  // jobs share the facts without a lock and get by because each fills its own cache, filter_ids_
  // for the index and scan_ids_ for the scan, and writes its own result variable. A change that
  // makes both jobs touch one cache needs that lookup done before this call.
  index_parallel_for(2, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t job = begin; job < end; ++job) {
      if (job == 0) {
        indexed = planned_index_search(collection, input, filter, c);
      } else {
        scanned = scan_vectors_capped(collection, filter, near, k_of(input),
                                      input.facts->scan_order(*input.node));
      }
    }
  });
  // A failed index search fails the path even when the scan found rows.
  if (!indexed) return indexed;
  const bool higher = higher_score_is_better(collection.metric());
  std::unordered_map<std::uint64_t, SearchResult> merged;
  // Scanned rows go in first and an indexed row replaces one only with a strictly better score, so
  // on a tie the scanned row stays.
  for (SearchResult& row : scanned) merged.insert_or_assign(row.point.id, std::move(row));
  for (SearchResult& row : *indexed) {
    auto it = merged.find(row.point.id);
    if (it == merged.end()) {
      merged.emplace(row.point.id, std::move(row));
    } else if (strictly_better(row.score, it->second.score, higher)) {
      it->second = std::move(row);
    }
  }
  Rows rows;
  rows.reserve(merged.size());
  for (auto& [id, row] : merged) rows.push_back(std::move(row));
  // Equal scores come out by id, so the merge map's order never shows.
  std::ranges::sort(
      rows, [](const SearchResult& a, const SearchResult& b) { return a.point.id < b.point.id; });
  // The order by id among equal scores survives only because this sort is stable.
  sort_rows_best_first(rows, collection.metric());
  if (rows.size() > k_of(input)) rows.resize(k_of(input));
  return rows;
}

HelvoResult<Rows> similarity_path(const Collection& collection, const MetadataPathInput& input) {
  trace_path(input, "similarity");
  // Without a near vector the first similarity term's vector leads the search, so one of the two
  // must be there.
  const std::vector<float>& query =
      input.near_vector != nullptr ? *input.near_vector : input.similarity.front().vector;
  const std::size_t per = saturating_mul(10, std::max<std::size_t>(input.similarity.size(), 1));
  // Ten candidates per term for each wanted row, up to the scan cap: two terms and k = 5 ask for
  // 100, since every term below may reject some.
  const std::size_t c = std::min(saturating_mul(per, k_of(input)), kScanCap);
  auto found = TAVLO_TRY(collection.search(query, c, requested_search(c, input.search)));
  Rows rows = std::move(found);
  const std::size_t keep = saturating_mul(2, k_of(input));
  // The terms act as a conjunction, each testing the survivors of the one before. Each also
  // overwrites the score, so a row leaves with its score against the last term.
  for (const auto& term : input.similarity) {
    rows = filter_by_similarity(collection, std::move(rows), term.field, term.vector,
                                term.threshold, term.op, keep);
  }
  // With a deferred filter the WHERE is not applied here and the rows go back without being cut to
  // k.
  if (input.where != nullptr && !input.node->deferred_filter) {
    if (auto stripped = helvoql::strip_vector_predicates(*input.where)) {
      rows = keep_matching(std::move(rows), to_filter_condition(*stripped), k_of(input));
    }
  }
  return rows;
}

}  // namespace

// Replaces the column store with a fresh one holding a row for every point, whether it has a
// vector, a payload or both.
void build_column_mirror(const Collection& collection) {
  // Read and installed under the stores' locks: no write can land between the read of a
  // payload and the installation of its row.
  auto vector_lock = collection.vector_storage->lock_shared();
  auto payload_lock = collection.payload_storage->lock_shared();
  std::vector<std::uint64_t> ids = collection.vector_storage->get()->ids();
  // Vector ids come first, then the payload ids not among them; the set keeps a point that has
  // both from getting two rows.
  std::unordered_set<std::uint64_t> seen(ids.begin(), ids.end());
  for (const std::uint64_t id : collection.payload_storage->get()->ids()) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  std::vector<std::optional<JsonValue>> payloads;
  payloads.reserve(ids.size());
  for (const std::uint64_t id : ids) {
    auto read = collection.payload_storage->get()->retrieve(id);
    // A point without a payload still takes its slot, so payloads[i] goes on belonging to ids[i].
    payloads.push_back(read && *read ? std::optional<JsonValue>(std::move(**read)) : std::nullopt);
  }
  // These rows point into `payloads`, so they are built only once that vector has stopped growing,
  // and it has to live until upsert_points returns.
  std::vector<std::pair<std::uint64_t, const JsonValue*>> rows;
  rows.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    rows.emplace_back(ids[i], payloads[i] ? &*payloads[i] : nullptr);
  }
  collection.column_store->replace(ColumnStore::with_schema({}));
  collection.column_store->upsert_points(rows);
  // The count starts over only if the store is really there; otherwise it stays and the next call
  // of column_mirror_due tries again.
  if (collection.column_store->present()) collection.scanned_points->store(0);
}

namespace {

// The rows a mirror would hold, at least: the configuration counts the vectors (or, without
// them, the payloads), while a graph's nodes are payloads beside any vectors, which it leaves
// out. The larger count stands for both; the payload store counts its ids in O(1).
std::uint64_t mirror_rows_held(const Collection& collection) {
  // The lambda confines the payload lock to the count, so it is released before point_count is
  // called.
  const std::uint64_t payloads = [&] {
    auto lock = collection.payload_storage->lock_shared();
    return static_cast<std::uint64_t>(collection.payload_storage->get()->count());
  }();
  return std::max(collection.point_count(), payloads);
}

}  // namespace

// Not a mere question: it builds the mirror on the spot when one is due. With 1000 rows held, full
// scans must have examined 1000 points in total, whether in one complete pass or in ten that
// stopped after 100.
bool column_mirror_due(const Collection& collection) {
  if (collection.column_store->present()) return true;
  const std::uint64_t points = mirror_rows_held(collection);
  if (points < kMirrorMinimum || collection.scanned_points->load() < points) return false;
  build_column_mirror(collection);
  return collection.column_store->present();
}

namespace {

std::optional<Rows> mirror_rows(const Collection& collection, const Condition& filter,
                                std::size_t k) {
  // The mirror answers text IN lists; a text equality is the IN list of its one value. Every
  // row it names is checked against the filter itself when fetched.
  const Condition asked = filter.kind == Condition::Kind::Eq && filter.value.is_string()
                              ? Condition::in(filter.field, {filter.value})
                              : filter;
  auto lookup = collection.column_store->lookup_point_ids(asked);
  // An absent store is built if due and asked once more. Every other outcome without points means
  // the mirror cannot answer, which differs from an answer of no rows.
  if (lookup.outcome == CollectionColumns::Lookup::store_absent) {
    if (!column_mirror_due(collection)) return std::nullopt;
    lookup = collection.column_store->lookup_point_ids(asked);
  }
  if (lookup.outcome != CollectionColumns::Lookup::points) return std::nullopt;
  return fetch_filtered_points(collection, lookup.point_ids, filter, k, lookup.rows);
}

// Lets the text index propose points for a LIKE pattern and tests them against the whole filter.
// It sees only the best 10 * k text hits, so it can show that k matches exist but not that there
// are no more.
std::optional<Rows> like_rows(const Collection& collection, const helvoql::Condition& where,
                              const Condition& filter, std::size_t k) {
  auto pattern = first_like_pattern(where);
  if (!pattern) return std::nullopt;
  // Only the outer percent signs are cut: `%abc%` gives `abc` and `%a%b%` gives `a%b`. A pattern
  // of nothing but percent signs has no text to search, and `%ab%` leaves too little.
  const std::size_t begin = pattern->find_first_not_of('%');
  if (begin == std::string::npos) return std::nullopt;
  const std::size_t end = pattern->find_last_not_of('%');
  const std::string text = pattern->substr(begin, end - begin + 1);
  if (text.size() < kLikeMinimum) return std::nullopt;
  std::vector<std::uint64_t> ids;
  collection.bm25->read([&](const std::unique_ptr<Bm25Index>& index) {
    if (!index) return;
    for (const Bm25Hit& hit : index->search(text, saturating_mul(10, k))) {
      ids.push_back(hit.point_id);
    }
  });
  if (ids.empty()) return std::nullopt;
  Rows rows = fetch_filtered_points(collection, ids, filter, k);
  // Fewer than k matches may just mean that others lay beyond the hits, so the attempt is given up
  // and the caller scans.
  if (rows.size() < k) return std::nullopt;
  return rows;
}

Rows scan_everything(const Collection& collection, std::size_t k) {
  return scan_filtered_points(collection, Condition{}, k, nullptr).rows;
}

Rows fetch_ids(const Collection& collection, const Bitmap& ids, const Condition& filter,
               std::size_t k) {
  std::vector<std::uint64_t> list;
  list.reserve(ids.cardinality());
  for (const std::uint32_t id : ids.values()) list.push_back(id);
  return fetch_filtered_points(collection, list, filter, k);
}

HelvoResult<Rows> scan_path(const Collection& collection, const MetadataPathInput& input) {
  trace_path(input, "scan");
  const Condition* filter = input.facts->compiled();
  // With no filter, or one applied later, the scan takes the first k points that have not expired.
  if (filter == nullptr || input.node->deferred_filter) {
    return scan_everything(collection, k_of(input));
  }
  return scan_filtered_points(collection, *filter, k_of(input),
                              input.facts->scan_order(*input.node))
      .rows;
}

HelvoResult<Rows> metadata_only(const Collection& collection, const MetadataPathInput& input) {
  CollectionCandidateFacts& facts = *input.facts;
  switch (input.node->path) {
    case helvoql::CandidatePath::Text:
      trace_path(input, "text");
      // The WHERE itself must be the MATCH condition, not an AND containing one: the pointer is
      // used unchecked.
      return collection.text_search(input.where->get_if<helvoql::MatchCondition>()->query,
                                    k_of(input));
    case helvoql::CandidatePath::Index: {
      trace_path(input, "index");
      const std::optional<Bitmap>& ids = facts.filter_ids();
      if (!ids || ids->empty()) return Rows{};
      return fetch_ids(collection, *ids, *facts.compiled(), k_of(input));
    }
    case helvoql::CandidatePath::EqLookup: {
      trace_path(input, "eq_lookup");
      // The ids may come from a single conjunct, so the compiled filter is still needed: for a = 1
      // AND b > 2 they can be all points with a = 1.
      auto ids = facts.equality_ids();
      if (!ids) return Rows{};
      return fetch_filtered_points(collection, *ids, *facts.compiled(), k_of(input));
    }
    case helvoql::CandidatePath::Mirror:
      // The mirror is tried first, then the text index, and the scan answers when neither can.
      if (auto rows = facts.take_mirror_rows(k_of(input))) {
        trace_path(input, "mirror");
        return std::move(*rows);
      }
      if (auto rows = facts.take_like_rows(k_of(input))) {
        trace_path(input, "like");
        return std::move(*rows);
      }
      return scan_path(collection, input);
    case helvoql::CandidatePath::Like:
      if (auto rows = facts.take_like_rows(k_of(input))) {
        trace_path(input, "like");
        return std::move(*rows);
      }
      return scan_path(collection, input);
    default:
      return scan_path(collection, input);
  }
}

}  // namespace

// Stable, so rows with equal scores keep the order they came in; filtered_near_path sorts by id
// beforehand and depends on this.
void sort_rows_best_first(Rows& rows, DistanceMetric metric) {
  if (higher_score_is_better(metric)) {
    std::stable_sort(rows.begin(), rows.end(), [](const SearchResult& a, const SearchResult& b) {
      // A plain `>` would make NaN equal to every number, which is no valid ordering for a sort.
      // Here a NaN comes after every number and ties with another NaN.
      if (std::isnan(a.score) || std::isnan(b.score)) {
        return !std::isnan(a.score) && std::isnan(b.score);
      }
      return a.score > b.score;
    });
  } else {
    std::stable_sort(rows.begin(), rows.end(), [](const SearchResult& a, const SearchResult& b) {
      return total_order_key(a.score) < total_order_key(b.score);
    });
  }
}

// The one place where a path is turned into work. Near has no filter to make up for, so it asks
// for exactly k; paths not listed go to metadata_only, which scans for the ones it does not know
// either.
HelvoResult<Rows> run_candidates(const Collection& collection, const MetadataPathInput& input) {
  switch (input.node->path) {
    case helvoql::CandidatePath::Similarity:
      return similarity_path(collection, input);
    case helvoql::CandidatePath::Near:
      trace_path(input, "near");
      return collection.search(*input.near_vector, k_of(input),
                               requested_search(k_of(input), input.search));
    case helvoql::CandidatePath::HybridText:
      trace_path(input, "hybrid_text");
      // The WHERE must contain a MATCH query, as the result of this lookup is dereferenced
      // unchecked.
      return hybrid_text_path(collection, input, *helvoql::find_match_query(*input.where));
    case helvoql::CandidatePath::NearIndex:
    case helvoql::CandidatePath::NearScan:
    case helvoql::CandidatePath::NearParallel:
      return filtered_near_path(collection, input);
    default:
      return metadata_only(collection, input);
  }
}

CollectionCandidateFacts::CollectionCandidateFacts(const Collection& collection,
                                                   const helvoql::Condition* filter,
                                                   GraphIds graph_ids)
    : collection_(collection), graph_query_(std::move(graph_ids)) {
  // A WHERE made of vector predicates alone can leave nothing behind; compiled_ then stays empty
  // and the lookups below treat the statement as unfiltered.
  if (filter != nullptr) stripped_ = helvoql::strip_vector_predicates(*filter);
  if (stripped_) compiled_ = to_filter_condition(*stripped_);
}

// For callers that hold only a compiled filter: the query form is derived from it, because the
// equality and LIKE questions read that form.
CollectionCandidateFacts::CollectionCandidateFacts(const Collection& collection,
                                                   const helvodb::Condition& compiled)
    : collection_(collection), stripped_(query_condition_of(compiled)), compiled_(compiled) {}

// The caches here are optionals within an optional: the outer one tells whether the question was
// asked, the inner one whether it had an answer. Filling the outer first makes a lookup without
// result count as done, so it is not repeated. The reference points into this object and must not
// outlive it.
const std::optional<Bitmap>& CollectionCandidateFacts::filter_ids() {
  if (!filter_ids_) {
    filter_ids_.emplace();
    if (compiled_) *filter_ids_ = resolve_filter_ids(*collection_.secondary_indexes, *compiled_);
  }
  return *filter_ids_;
}

std::optional<std::uint64_t> CollectionCandidateFacts::filter_index_ids() {
  const std::optional<Bitmap>& ids = filter_ids();
  if (!ids) return std::nullopt;
  return ids->cardinality();
}

// Answers only when the whole stripped condition is one equality; conjunct_equality_index handles
// an AND.
std::optional<std::uint64_t> CollectionCandidateFacts::equality_index_ids() {
  if (!equality_ids_) {
    equality_ids_.emplace();
    if (stripped_) {
      if (auto eq = eq_literal(*stripped_)) {
        *equality_ids_ = index_eq_lookup(*collection_.secondary_indexes, eq->first, eq->second);
      }
    }
  }
  if (!*equality_ids_) return std::nullopt;
  return (*equality_ids_)->size();
}

// Takes the first conjunct, in written order, that an index can answer, and does not compare sizes
// as index_candidates does.
bool CollectionCandidateFacts::conjunct_equality_index() {
  if (!conjunct_ids_) {
    conjunct_ids_.emplace();
    if (stripped_ && stripped_->get_if<helvoql::Condition::And>() != nullptr) {
      std::vector<const helvoql::Condition*> conjuncts;
      collect_and_conjuncts(*stripped_, conjuncts);
      for (const helvoql::Condition* conjunct : conjuncts) {
        auto eq = eq_literal(*conjunct);
        if (!eq) continue;
        if (auto ids = index_eq_lookup(*collection_.secondary_indexes, eq->first, eq->second)) {
          *conjunct_ids_ = std::move(ids);
          break;
        }
      }
    }
  }
  return conjunct_ids_->has_value();
}

// Each question fills its cache as a side effect, which is what makes the double dereference
// valid. The ids are copied out, so the caches stay usable.
std::optional<std::vector<std::uint64_t>> CollectionCandidateFacts::equality_ids() {
  if (equality_index_ids()) return **equality_ids_;
  if (conjunct_equality_index()) return **conjunct_ids_;
  return std::nullopt;
}

// Answers by really fetching the rows and keeps them for take_mirror_rows. While they are held a
// different k has no effect, so question and take must use the same one.
bool CollectionCandidateFacts::mirror_answers(std::uint64_t k) {
  if (!mirror_rows_) {
    mirror_rows_.emplace();
    if (compiled_)
      *mirror_rows_ = mirror_rows(collection_, *compiled_, static_cast<std::size_t>(k));
  }
  return mirror_rows_->has_value();
}

// Keeps its rows as mirror_answers does. compiled_ can be dereferenced because both constructors
// set it whenever stripped_ is set.
bool CollectionCandidateFacts::like_answers(std::uint64_t k) {
  if (!like_rows_) {
    like_rows_.emplace();
    if (stripped_) {
      *like_rows_ = like_rows(collection_, *stripped_, *compiled_, static_cast<std::size_t>(k));
    }
  }
  return like_rows_->has_value();
}

std::optional<Rows> CollectionCandidateFacts::take_mirror_rows(std::size_t k) {
  if (!mirror_answers(k)) return std::nullopt;
  std::optional<Rows> rows = std::move(*mirror_rows_);
  // Clearing the outer optional makes the next question fetch again instead of finding rows that
  // were moved away.
  mirror_rows_.reset();
  return rows;
}

std::optional<Rows> CollectionCandidateFacts::take_like_rows(std::size_t k) {
  if (!like_answers(k)) return std::nullopt;
  std::optional<Rows> rows = std::move(*like_rows_);
  like_rows_.reset();
  return rows;
}

std::optional<std::uint64_t> CollectionCandidateFacts::scan_index_ids() {
  if (!scan_ids_) {
    scan_ids_.emplace();
    if (compiled_) *scan_ids_ = index_candidates(collection_, *compiled_);
  }
  if (!*scan_ids_) return std::nullopt;
  return (*scan_ids_)->size();
}

// A null result tells scan_filtered_points to scan everything. Otherwise the pointer leads into
// the cache and is valid as long as this object lives.
const std::vector<std::uint64_t>* CollectionCandidateFacts::scan_order(
    const helvoql::SelectPlan::Candidates& node) {
  if (!node.scan_in_index_order || !scan_index_ids()) return nullptr;
  return &**scan_ids_;
}

std::uint64_t CollectionCandidateFacts::point_count() { return collection_.point_count(); }

bool CollectionCandidateFacts::ordered_index_complete(std::string_view field) {
  auto index = collection_.secondary_indexes->find(field);
  if (!index) {
    // A field ordered by without an index is counted, as a filter on it would be.
    collection_.unindexed_filter_counts->write(
        [&](auto& counts) { (void)Collection::record_unindexed_filter_field(counts, field); });
    return false;
  }
  // Asks for zero ids: only whether the index holds exactly as many ids as the collection has
  // points matters here, not the list.
  return ordered_ids(*index, false, 0, collection_.point_count()).has_value();
}

std::uint64_t CollectionCandidateFacts::indexed_vectors() {
  return collection_.indexed_vector_count();
}

// Runs the graph walk on the first question and keeps its result, error included, until
// take_graph_ids removes it.
bool CollectionCandidateFacts::graph_pattern_ids() {
  if (!graph_ids_) {
    if (!graph_query_) return false;
    graph_ids_.emplace(graph_query_());
  }
  // A failed walk is the run's error, so the run takes this path to report it.
  return !*graph_ids_ || graph_ids_->value().has_value();
}

// No usable graph set is a success with an empty optional, while a failed walk comes back as its
// error. After a take the cache is empty, and another question would walk the graph again.
HelvoResult<std::optional<std::vector<std::uint64_t>>> CollectionCandidateFacts::take_graph_ids() {
  if (!graph_pattern_ids()) return std::optional<std::vector<std::uint64_t>>{};
  auto ids = std::move(*graph_ids_);
  graph_ids_.reset();
  return ids;
}

// Gives callers with a compiled filter the planned search: the planner questions the facts and
// picks width and walk, and the index is then searched with them. `facts` has to stay alive
// through the search, as `allowed` refers to a bitmap inside it.
HelvoResult<Rows> filtered_vector_search(const Collection& collection, std::span<const float> query,
                                         std::size_t k, const Filter& filter,
                                         const SearchParams& params) {
  CollectionCandidateFacts facts(collection, filter.condition);
  const helvoql::FilteredSearchPlan plan =
      helvoql::plan_filtered_search(collection_stats_for_planner(collection), facts.stripped(), k,
                                    kMaxSearchCandidates, params, facts);
  const std::optional<Bitmap>& allowed = facts.filter_ids();
  return collection.search(query, k,
                           filtered_search(filter, static_cast<std::size_t>(plan.width), plan.walk,
                                           allowed ? &*allowed : nullptr, k, params));
}

// Goes down only through groups and ANDs, where every matching row must satisfy the LIKE. Under OR
// or NOT a row can match without it, so its text could not narrow the candidates. The leftmost
// pattern wins.
std::optional<std::string> first_like_pattern(const helvoql::Condition& condition) {
  if (const auto* like = condition.get_if<helvoql::LikeCondition>()) return like->pattern;
  if (const auto* group = condition.get_if<helvoql::Condition::Group>()) {
    return first_like_pattern(*group->inner);
  }
  if (const auto* both = condition.get_if<helvoql::Condition::And>()) {
    if (auto left = first_like_pattern(*both->left)) return left;
    return first_like_pattern(*both->right);
  }
  return std::nullopt;
}

// Gives ids that include every match but may include more, so the caller still has to test the
// filter. One indexed member is enough for an AND; an OR gets nothing, since one member's ids
// would miss the rows of the others.
std::optional<std::vector<std::uint64_t>> index_candidates(const Collection& collection,
                                                           const Condition& filter) {
  if (filter.kind == Condition::Kind::Eq) {
    auto key = filter_value_key(filter.value);
    if (!key) return std::nullopt;
    return index_eq_lookup(*collection.secondary_indexes, filter.field, *key);
  }
  if (filter.kind == Condition::Kind::And) {
    std::optional<std::vector<std::uint64_t>> best;
    for (const Condition& member : filter.conditions) {
      auto ids = index_candidates(collection, member);
      // The shortest list means the fewest points to read: of 500 and 20 ids the 20 are kept. On
      // equal lengths the earlier member stays.
      if (ids && (!best || ids->size() < best->size())) best = std::move(ids);
    }
    return best;
  }
  return std::nullopt;
}

namespace {

// The first piece of every field path the condition reads: a payload keeping only these
// members answers the condition as the whole payload does.
void collect_top_fields(const Condition& condition, std::vector<std::string_view>& out) {
  if (condition.kind == Condition::Kind::And || condition.kind == Condition::Kind::Or ||
      condition.kind == Condition::Kind::Not) {
    for (const Condition& inner : condition.conditions) collect_top_fields(inner, out);
    return;
  }
  const std::string_view field = condition.field;
  // `a.b.c` gives `a`, and a name without a dot is kept whole because substr accepts npos. The
  // views refer to the condition's strings, so the condition must outlive `out`.
  out.push_back(field.substr(0, field.find('.')));
}

}  // namespace

// Tests points one by one until `limit` of them pass. Without `order` it goes through the
// collection and counts towards the mirror; with it, it reads just those ids in the given
// sequence, which decides which matches make the limit.
ScanResult scan_filtered_points(const Collection& collection, const Condition& filter,
                                std::size_t limit, const std::vector<std::uint64_t>* order) {
  ScanResult result;
  if (limit == 0) return result;
  const bool full_scan = order == nullptr;
  // A collection scanned in full often enough reads its payloads from the mirror's whole rows.
  if (full_scan) (void)column_mirror_due(collection);
  const std::uint64_t now = collection.now_seconds();
  const JsonValue null_payload;
  std::uint64_t examined = 0;
  std::size_t listed = 0;
  {
    // Taken only after column_mirror_due has returned, because a build takes the same two locks
    // itself, in the same order.
    auto vector_lock = collection.vector_storage->lock_shared();
    auto payload_lock = collection.payload_storage->lock_shared();
    const MmapStorage& vectors = *collection.vector_storage->get();
    const LogPayloadStorage& payloads = *collection.payload_storage->get();
    const CollectionColumns::View columns = collection.column_store->view();
    // A point the column store holds whole is tested on its cells where the filter compiles
    // against them, else on the members the filter and the expiry read, and rebuilt in full
    // only when it passes.
    const PayloadReader reader(payloads, columns);
    const ColumnStore* store = reader.store();
    ColumnStore::FieldColumns tested;
    std::optional<WholeRowTest> test;
    if (store != nullptr) {
      test = WholeRowTest::compile(*store, filter);
      // The expiry member is read along with the filter's fields; without it the test below could
      // not tell that a point has expired.
      std::vector<std::string_view> fields = {"_helvo_expires_at"};
      collect_top_fields(filter, fields);
      if (!test) tested = store->field_columns(fields);
    }
    std::optional<JsonValue> members;
    // The payload of `id` when it passes the expiry and the filter: false when it does not.
    const auto passing = [&](std::uint64_t id, std::optional<JsonValue>& payload) {
      if (const auto row = store != nullptr ? store->whole_row(id) : std::nullopt) {
        if (test) {
          if (test->expired(*row, now) || !test->matches(*row)) return false;
          payload = reader.read_row(id, *row);
          return true;
        }
        if (store->read_row_fields(*row, tested, members)) {
          if (members && point_expired(&*members, now)) return false;
          if (!filter.matches(members ? *members : null_payload)) return false;
          payload = reader.read_row(id, *row);
          return true;
        }
      }
      // Reached by a point the store does not hold whole or whose members could not be read from
      // it. The payload is read in full, and expiry and filter are tested in the same order as
      // above.
      payload = reader.read(id);
      if (payload && point_expired(&*payload, now)) return false;
      return filter.matches(payload ? *payload : null_payload);
    };
    // Visits one point; false once the limit is reached.
    const auto visit = [&](std::uint64_t id) {
      // Counted before the test, so rejected and expired points count as examined too.
      ++examined;
      std::optional<JsonValue> payload;
      if (!passing(id, payload)) return true;
      SearchResult row;
      row.point.id = id;
      // A point without a vector is still a match; its vector stays empty, and scan_vectors_capped
      // ranks it last.
      if (auto vector = vectors.retrieve(id); vector && *vector) {
        row.point.vector = std::move(**vector);
      }
      row.point.payload = std::move(payload);
      // Nothing is ranked here, so every row gets the same score; scan_vectors_capped writes its
      // own over it.
      row.score = 1.0F;
      result.rows.push_back(std::move(row));
      return result.rows.size() < limit;
    };
    std::vector<std::uint64_t> all;
    if (full_scan) all = vectors.ids();
    const std::vector<std::uint64_t>& ids = full_scan ? all : *order;
    // Room for the rows up front (the moves of a growing list were a tenth of a large answer),
    // within bounds: a rare match of a large collection does not hold room for every point.
    constexpr std::size_t kReserveCap = std::size_t{1} << 17;
    // The reserve is the smallest of three bounds: LIMIT 10 over a million points reserves 10
    // rows, and no limit at all reserves at most 131072.
    const std::size_t listing = full_scan && ids.empty() ? payloads.count() : ids.size();
    result.rows.reserve(std::min({limit, listing, kReserveCap}));
    if (full_scan && ids.empty()) {
      // A collection without vectors walks the payload map in place: a small LIMIT stops after
      // its first matches instead of copying every id first.
      listed = listing;
      payloads.for_each_id(visit);
    } else {
      listed = listing;
      for (const std::uint64_t id : ids) {
        if (!visit(id)) break;
      }
    }
  }
  // Greater than zero when the limit ended the scan early: 1000 points listed and the last match
  // found at the 300th leave 700.
  result.unscanned = listed - examined;
  if (full_scan) collection.scanned_points->fetch_add(examined);
  return result;
}

// The exact search: gathers up to kScanCap matches of the filter, scores each against the query
// and returns the k best in order. Its cost follows the number of matches and not k.
Rows scan_vectors_capped(const Collection& collection, const Condition& filter,
                         std::span<const float> query, std::size_t k,
                         const std::vector<std::uint64_t>* read_order) {
  const DistanceMetric metric = collection.metric();
  const bool higher = higher_score_is_better(metric);
  ScanResult scanned = scan_filtered_points(collection, filter, kScanCap, read_order);
  // Both parts are needed: a scan that fills the cap on the very last point has missed nothing.
  if (scanned.rows.size() >= kScanCap && scanned.unscanned > 0) {
    log_warn(
        "vector full-scan truncated at scan cap: up to `unscanned_points` remaining points were "
        "never scored, so recall may be degraded. Narrow the metadata filter (ideally on an "
        "indexed field) so it matches fewer points, or split the query.",
        {{"collection", collection.config().name},
         {"scan_cap", std::to_string(kScanCap)},
         {"matches_scored", std::to_string(scanned.rows.size())},
         {"unscanned_points", std::to_string(scanned.unscanned)}});
  }
  if (k == 0) return {};
  // A vector of another length (or none) cannot be scored: it ranks below every scored row.
  const float worst =
      higher ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  for (SearchResult& row : scanned.rows) {
    float s = worst;
    if (!row.point.vector.empty() && row.point.vector.size() == query.size()) {
      s = simd_distance(metric, row.point.vector, query);
      // Rounding can carry the cosine of two nearly parallel vectors slightly past 1, so the score
      // is brought back into its range.
      if (metric == DistanceMetric::Cosine) s = std::clamp(s, -1.0F, 1.0F);
    }
    row.score = s;
  }
  // Scan position breaks ties, so among equal scores the first met stays.
  std::vector<std::size_t> order(scanned.rows.size());
  // Positions are sorted in place of rows, so the sort swaps numbers and not vectors and payloads.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto better = [&](std::size_t a, std::size_t b) {
    const float sa = scanned.rows[a].score;
    const float sb = scanned.rows[b].score;
    if (strictly_better(sa, sb, higher)) return true;
    if (strictly_better(sb, sa, higher)) return false;
    return a < b;
  };
  // Without this cap a k larger than the number of matches would put the middle iterator past the
  // end.
  const std::size_t keep = std::min(k, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    better);
  Rows out;
  out.reserve(keep);
  // Each position occurs once in `order`, so no row is moved from twice.
  for (std::size_t i = 0; i < keep; ++i) out.push_back(std::move(scanned.rows[order[i]]));
  return out;
}

// Keeps the rows whose vector meets the threshold and gives them that comparison's score. They
// stay in the order they came in, so the caller has to sort if the new scores should decide.
Rows filter_by_similarity(const Collection& collection, Rows rows, const std::string& field,
                          std::span<const float> query, double threshold, helvoql::CompareOp op,
                          std::size_t keep) {
  Rows out;
  if (keep == 0 || rows.empty()) return out;
  const DistanceMetric metric = collection.metric();
  const bool higher = higher_score_is_better(metric);
  for (SearchResult& row : rows) {
    std::optional<std::vector<float>> named;
    const std::vector<float>* vector = &row.point.vector;
    // The name `vector` stands for the vector the row already carries; any other field is read
    // from the collection once per row.
    if (field != "vector") {
      auto read = read_vector_field(collection, row.point.id, field);
      if (!read) {
        // A failed read costs only this point and leaves a warning, while a point that simply
        // lacks the field is passed over silently.
        log_warn("filter_by_similarity: failed to retrieve named vector field; point skipped",
                 {{"point_id", std::to_string(row.point.id)},
                  {"field", field},
                  {"error", read.error().message()}});
        continue;
      }
      if (!*read) continue;
      // `named` owns the data `vector` points to, and is declared outside this block so that it is
      // still alive when the distance is computed.
      named = std::move(*read);
      vector = &*named;
    }
    float s = 0.0F;
    if (!vector->empty() && vector->size() == query.size()) {
      s = simd_distance(metric, *vector, query);
    }
    if (!similarity_threshold_holds(s, op, threshold, higher)) continue;
    row.score = s;
    out.push_back(std::move(row));
    // Stops as soon as enough rows are kept, which spares the field reads for the rest.
    if (out.size() >= keep) break;
  }
  return out;
}

// Finds the similarity term under a NOT, looking through ANDs from left to right. For a = 1 AND
// NOT similarity(...) the left side fails, the right side yields the term, and the left error is
// dropped; when both sides fail, the right one's error is reported.
HelvoResult<helvoql::SimilarityTerm> extract_not_similarity(
    const helvoql::Condition& condition, const helvoql::QueryParameters& parameters) {
  if (const auto* both = condition.get_if<helvoql::Condition::And>()) {
    auto left = extract_not_similarity(*both->left, parameters);
    if (left) return left;
    return extract_not_similarity(*both->right, parameters);
  }
  if (const auto* negated = condition.get_if<helvoql::Condition::Not>()) {
    auto terms = TAVLO_TRY(helvoql::collect_similarity_conditions(*negated->inner, parameters));
    if (terms.empty()) {
      return helvo_fail(herr::Query{"NOT clause does not contain a similarity condition"});
    }
    // Only the first term under the NOT is returned, even if the negated condition holds several.
    return std::move(terms.front());
  }
  return helvo_fail(herr::Query{"Expected NOT similarity() condition"});
}

}  // namespace helvodb::exec
