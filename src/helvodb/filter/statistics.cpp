/*
 * Builds histograms of numeric fields, adjusts them as values come and go, and turns the
 * statistics into operation prices. CollectionStats keeps two independent copies of a field's
 * histogram, one in column_stats and one in field_stats, and observe_payload_values updates both
 * through apply_histogram_delta. calibrate_cost_factors reads only column_stats, so a histogram
 * must be there to affect a price. A stale histogram is flagged and logged but not rebuilt here;
 * it stays flagged until build_column_histogram or add_column_stats replaces it.
 */
#include "helvodb/filter/statistics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "helvodb/core/log.h"
#include "records/json/writer.h"

namespace helvodb {
namespace {

std::string number_text(double d) {
  std::string out;
  tavlo::records::json::append_f64(out, d);
  return out;
}

}  // namespace

double next_up(double x) {
  if (std::isnan(x) || x == std::numeric_limits<double>::infinity()) return x;
  // Zero needs its own case: subtracting one from the bits of either zero would give a NaN
  // pattern. For other values neighbouring bit patterns are neighbouring doubles, growing away
  // from zero, hence +1 for positive and -1 for negative.
  if (x == 0) return std::numeric_limits<double>::denorm_min();
  auto bits = std::bit_cast<std::uint64_t>(x);
  bits = x > 0 ? bits + 1 : bits - 1;
  return std::bit_cast<double>(bits);
}

Histogram build_histogram(std::vector<double> values, std::size_t target) {
  Histogram h;
  // NaN has to go before the sort, because it breaks the strict ordering that sorting requires.
  // total_count therefore counts only the values kept.
  std::erase_if(values, [](double v) { return std::isnan(v); });
  const std::size_t n = values.size();
  h.total_count = n;
  if (n == 0) return h;
  std::ranges::sort(values);
  std::size_t distinct = 1;
  for (std::size_t i = 1; i < n; ++i) distinct += values[i] != values[i - 1] ? 1 : 0;
  if (distinct < std::max<std::size_t>(target, 2)) {
    // One bucket per distinct value.
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i;
      while (j < n && values[j] == values[i]) ++j;
      // Ending at the next distinct value leaves no gap. For {1, 1, 2, 5} the buckets are [1, 2)
      // with 2 values, [2, 5) with 1, and a last one from 5 to just above it, since the upper
      // bound is exclusive.
      const double upper = j < n ? values[j] : next_up(values[i]);
      h.buckets.push_back({values[i], upper, j - i, 1});
      i = j;
    }
    return h;
  }
  // Rounded up so that there are at most `target` chunks: 10 values for a target of 4 give chunks
  // of 3, 3, 3 and 1.
  const std::size_t chunk = (n + target - 1) / target;  // target >= 2 here
  std::uint64_t pending_count = 0;
  std::uint64_t pending_distinct = 0;
  for (std::size_t start = 0; start < n; start += chunk) {
    const std::size_t end = std::min(n, start + chunk);
    std::uint64_t inside = 1;
    for (std::size_t i = start + 1; i < end; ++i) inside += values[i] != values[i - 1] ? 1 : 0;
    const double lower = values[start];
    const double upper = end < n ? values[end] : next_up(values[end - 1]);
    // Example with target 4 and {1, 1, 1, 1, 2, 3, 4, 5}, chunk 2: the first chunk would be [1,
    // 1), so its 2 values wait and the next bucket becomes [1, 2) with count 4. The distinct
    // counts are merged by maximum, not sum, because the waiting value is also the first of the
    // next chunk.
    if (lower == upper) {
      // A run of one value that continues into the next chunk: it joins the next bucket.
      pending_count += end - start;
      pending_distinct = std::max(pending_distinct, inside);
      continue;
    }
    h.buckets.push_back(
        {lower, upper, (end - start) + pending_count, std::max(inside, pending_distinct)});
    pending_count = 0;
    pending_distinct = 0;
  }
  // Only a final chunk made up of +infinity is still pending here, as next_up leaves that value
  // unchanged. Folding it into the last bucket keeps the bucket counts adding up to total_count.
  if (pending_count > 0 && !h.buckets.empty()) {
    h.buckets.back().count += pending_count;
    h.buckets.back().distinct_count = std::max(h.buckets.back().distinct_count, pending_distinct);
  }
  return h;
}

bool apply_histogram_delta(std::map<std::string, ColumnStats, std::less<>>& stats,
                           std::string_view field, double value, bool added) {
  const auto it = stats.find(field);
  if (it == stats.end() || !it->second.histogram || it->second.histogram->buckets.empty()) {
    return false;
  }
  Histogram& h = *it->second.histogram;
  const auto after =
      std::ranges::upper_bound(h.buckets, value, std::less<>(), &HistogramBucket::lower_bound);
  // The search finds the first bucket that starts above the value, so the candidate is the one
  // before it; there is none when the value lies below the whole histogram.
  if (after == h.buckets.begin()) return true;
  HistogramBucket& bucket = *(after - 1);
  // Written as a negated "less than" so that NaN is turned away too, along with values at or past
  // the exclusive bound.
  if (!(value < bucket.upper_bound)) return true;
  if (added) {
    ++bucket.count;
  } else if (bucket.count > 0) {
    --bucket.count;
  }
  ++h.incremental_updates;
  // total_count stays as it was at build time, which fixes the threshold: with 10 values the third
  // update marks the histogram stale. Testing the flag first limits the log to one message per
  // histogram.
  if (!h.stale && h.total_count > 0 && h.incremental_updates > h.total_count / 5) {
    h.stale = true;
    log_debug(
        "Histogram for column '" + std::string(field) + "' is stale; consider running ANALYZE",
        {{"column", field}});
  }
  return true;
}

void CollectionStats::build_column_histogram(std::string_view field, std::vector<double> values,
                                             std::size_t buckets) {
  const Histogram h = build_histogram(std::move(values), buckets);
  for (auto* map : {&column_stats, &field_stats}) {
    auto it = map->find(field);
    // An existing entry keeps its other statistics and only has its histogram replaced.
    if (it == map->end()) {
      ColumnStats c;
      c.name = std::string(field);
      it = map->emplace(std::string(field), std::move(c)).first;
    }
    it->second.histogram = h;
  }
}

bool CollectionStats::observe_payload_values(const JsonValue& payload, bool added) {
  if (!payload.is_object()) return false;
  bool any = false;
  for (const auto& [key, value] : payload.as_object()) {
    if (!value.is_number()) continue;
    const double v = value.number_as_double();
    // The call stands left of `||` on purpose: with `any` first, short-circuiting would skip the
    // remaining updates after the first hit.
    any = apply_histogram_delta(field_stats, key, v, added) || any;
    any = apply_histogram_delta(column_stats, key, v, added) || any;
  }
  return any;
}

void CollectionStats::add_column_stats(const ColumnStats& column) {
  // Replaces the whole entry, so a column without a histogram drops the one stored before.
  column_stats.insert_or_assign(column.name, column);
  field_stats.insert_or_assign(column.name, column);
}

double clamp_cost_factor(std::string_view field, double value, double minimum, double maximum) {
  // With this argument order NaN comes out as the minimum, because std::max returns its first
  // argument when the comparison is false.
  const double clamped = std::min(maximum, std::max(minimum, value));
  if (std::fabs(clamped - value) > std::numeric_limits<double>::epsilon()) {
    log_debug(
        "cost factor clamped to bounds",
        {{"field", field}, {"original", number_text(value)}, {"clamped", number_text(clamped)}});
  }
  return clamped;
}

OperationCostFactors calibrate_cost_factors(const CollectionStats& stats) {
  OperationCostFactors f;
  if (stats.row_count == 0) {
    log_debug("row_count is 0, returning default cost factors");
    return f;
  }
  // Sequential pages: full price from one page of sampled payload on, less below it.
  const double pages = static_cast<double>(stats.total_size_bytes) / kCostPageBytes;
  // 4096 sampled bytes are half a page and give 0.5; 81920 bytes are 10 pages and give 10 / 10 =
  // 1.
  f.seq_page_cost = std::clamp(pages / std::max(pages, 1.0), 0.1, 1.0);
  log_debug("adjust_seq_page_cost",
            {{"ratio_pages", number_text(pages)}, {"factor", number_text(f.seq_page_cost)}});

  if (stats.avg_row_size_bytes > 0) {
    // Rows of 256 bytes are the neutral size: 512 bytes double the price to 0.02, and 128 bytes or
    // fewer halve it to 0.005.
    const double factor =
        std::clamp(static_cast<double>(stats.avg_row_size_bytes) / 256.0, 0.5, 4.0);
    f.cpu_tuple_cost = 0.01 * factor;
    log_debug("adjust_cpu_tuple_cost",
              {{"avg_row_size", stats.avg_row_size_bytes}, {"factor", number_text(factor)}});
  } else {
    f.cpu_tuple_cost = 0.01;
    log_debug("avg_row_size_bytes is 0, skipping cpu_tuple_cost adjustment");
  }

  // Index entries: denser (fewer distinct) values cost more per entry.
  double density_sum = 0;
  std::size_t dense_fields = 0;
  for (const auto& [name, column] : stats.column_stats) {
    const auto& h = column.histogram;
    if (!h || h->total_count == 0 || h->buckets.empty()) continue;
    std::uint64_t distinct = 0;
    for (const HistogramBucket& b : h->buckets) distinct += b.distinct_count;
    density_sum +=
        std::min(1.0, static_cast<double>(distinct) / static_cast<double>(h->total_count));
    ++dense_fields;
  }
  if (dense_fields > 0) {
    const double d = density_sum / static_cast<double>(dense_fields);
    // `d` is the mean share of distinct values, between 0 and 1, so the factor runs from 1 to 2:
    // all distinct gives 0.005, a share of 0.1 gives 0.0095.
    const double factor = std::clamp(2.0 - d, 1.0, 3.0);
    f.cpu_index_cost = 0.005 * factor;
    log_debug("adjust_cpu_index_cost",
              {{"density", number_text(d)}, {"factor", number_text(factor)}});
  } else {
    f.cpu_index_cost = 0.005;
    log_debug("no histograms available, skipping cpu_index_cost adjustment");
  }

  // Random pages: skewed distributions make random reads dearer.
  std::optional<double> skew;
  for (const auto& [name, column] : stats.column_stats) {
    const auto& h = column.histogram;
    if (!h || h->buckets.empty()) continue;
    std::uint64_t smallest = 0;
    std::uint64_t largest = 0;
    std::size_t nonzero = 0;
    for (const HistogramBucket& b : h->buckets) {
      // Buckets emptied by removals are skipped, which also keeps the division below from having a
      // zero divisor.
      if (b.count == 0) continue;
      smallest = nonzero == 0 ? b.count : std::min(smallest, b.count);
      largest = std::max(largest, b.count);
      ++nonzero;
    }
    if (nonzero < 2) continue;
    const double s = static_cast<double>(largest) / static_cast<double>(smallest);
    skew = skew ? std::max(*skew, s) : s;
  }
  if (skew && *skew > 10.0) {
    // Continuous at the threshold of 10 and capped from 20 on: a skew of 15 gives about 1.58, a
    // skew of 20 or more gives 2 and a price of 8.
    const double factor = std::clamp(1.0 + std::log2(*skew / 10.0), 1.0, 2.0);
    f.random_page_cost = 4.0 * factor;
    log_debug("adjust_for_skew", {{"skew", number_text(*skew)}, {"factor", number_text(factor)}});
  } else {
    f.random_page_cost = 4.0;
    log_debug("skew below threshold or no histograms, no adjustment");
  }

  f.cpu_distance_cost = 0.1;
  f.cpu_edge_cost = 0.02;
  // The formulas above already stay within these bounds, so the clamps take effect only if a
  // formula or constant is changed.
  f.seq_page_cost = clamp_cost_factor("seq_page_cost", f.seq_page_cost, 0.01, 10.0);
  f.random_page_cost = clamp_cost_factor("random_page_cost", f.random_page_cost, 0.1, 20.0);
  f.cpu_tuple_cost = clamp_cost_factor("cpu_tuple_cost", f.cpu_tuple_cost, 0.001, 0.1);
  f.cpu_index_cost = clamp_cost_factor("cpu_index_cost", f.cpu_index_cost, 0.001, 0.05);
  f.cpu_distance_cost = clamp_cost_factor("cpu_distance_cost", f.cpu_distance_cost, 0.01, 1.0);
  f.cpu_edge_cost = clamp_cost_factor("cpu_edge_cost", f.cpu_edge_cost, 0.005, 0.2);
  return f;
}

}  // namespace helvodb
