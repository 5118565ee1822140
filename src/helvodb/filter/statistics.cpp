#include "helvodb/filter/statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "helvodb/core/log.h"
#include "records/json/writer.h"

namespace helvodb {
namespace {

std::string number(double d) {
  std::string out;
  tavlo::records::json::append_f64(out, d);
  return out;
}

}  // namespace

void CollectionStats::add_column_stats(const ColumnStats& column) {
  column_stats.insert_or_assign(column.name, column);
  field_stats.insert_or_assign(column.name, column);
}

double clamp_cost_factor(std::string_view field, double value, double minimum, double maximum) {
  const double clamped = std::min(maximum, std::max(minimum, value));
  if (std::fabs(clamped - value) > std::numeric_limits<double>::epsilon()) {
    log_debug("cost factor clamped to bounds",
              {{"field", field}, {"original", number(value)}, {"clamped", number(clamped)}});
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
  f.seq_page_cost = std::clamp(pages / std::max(pages, 1.0), 0.1, 1.0);
  log_debug("adjust_seq_page_cost",
            {{"ratio_pages", number(pages)}, {"factor", number(f.seq_page_cost)}});

  if (stats.avg_row_size_bytes > 0) {
    const double factor =
        std::clamp(static_cast<double>(stats.avg_row_size_bytes) / 256.0, 0.5, 4.0);
    f.cpu_tuple_cost = 0.01 * factor;
    log_debug("adjust_cpu_tuple_cost",
              {{"avg_row_size", stats.avg_row_size_bytes}, {"factor", number(factor)}});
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
    const double factor = std::clamp(2.0 - d, 1.0, 3.0);
    f.cpu_index_cost = 0.005 * factor;
    log_debug("adjust_cpu_index_cost", {{"density", number(d)}, {"factor", number(factor)}});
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
    const double factor = std::clamp(1.0 + std::log2(*skew / 10.0), 1.0, 2.0);
    f.random_page_cost = 4.0 * factor;
    log_debug("adjust_for_skew", {{"skew", number(*skew)}, {"factor", number(factor)}});
  } else {
    f.random_page_cost = 4.0;
    log_debug("skew below threshold or no histograms, no adjustment");
  }

  f.cpu_distance_cost = 0.1;
  f.cpu_edge_cost = 0.02;
  f.seq_page_cost = clamp_cost_factor("seq_page_cost", f.seq_page_cost, 0.01, 10.0);
  f.random_page_cost = clamp_cost_factor("random_page_cost", f.random_page_cost, 0.1, 20.0);
  f.cpu_tuple_cost = clamp_cost_factor("cpu_tuple_cost", f.cpu_tuple_cost, 0.001, 0.1);
  f.cpu_index_cost = clamp_cost_factor("cpu_index_cost", f.cpu_index_cost, 0.001, 0.05);
  f.cpu_distance_cost = clamp_cost_factor("cpu_distance_cost", f.cpu_distance_cost, 0.01, 1.0);
  f.cpu_edge_cost = clamp_cost_factor("cpu_edge_cost", f.cpu_edge_cost, 0.005, 0.2);
  return f;
}

}  // namespace helvodb
