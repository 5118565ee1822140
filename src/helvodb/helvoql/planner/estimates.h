#pragma once
// Selectivity and cost estimates from a collection's statistics: the fraction of points a WHERE
// condition keeps, and the (I/O, CPU) costs of a filtered scan and of an HNSW search, which the
// planner compares and EXPLAIN reports. Estimates never fail: missing statistics, fields,
// histograms or factors select fixed fallbacks.

#include <cstdint>
#include <utility>
#include <vector>

#include "helvodb/filter/statistics.h"
#include "helvodb/helvoql/ast/query_tree.h"

namespace helvodb::helvoql {

// The default cost factors, also the reference by which calibrated prices are scaled.
const OperationCostFactors& default_cost_factors();

// The field's histogram: the first entry found (column_stats before field_stats) decides, and
// only a histogram with at least one bucket counts.
const Histogram* field_histogram(const CollectionStats& stats, std::string_view field);
// (1 / distinct values, distinct values) from field_stats when total_points > 0, else from
// column_stats' distinct_count when row_count > 0, else (0.1, 0).
std::pair<double, double> equality_selectivity(const CollectionStats& stats,
                                               std::string_view field);

// Uniform spread over the distinct values of the bucket holding `value`; 1 / total outside every
// bucket; 0 for an empty histogram. At most 1.
double histogram_point_selectivity(const Histogram& histogram, double value);
double comparison_selectivity(const CollectionStats& stats, std::string_view field, CompareOp op,
                              const Value& value);
double in_list_selectivity(const CollectionStats& stats, std::string_view field,
                           const std::vector<Value>& values, bool negated);
// Inclusive at both ends; `first` tells whether a histogram was used.
std::pair<bool, double> range_selectivity(const CollectionStats& stats, std::string_view field,
                                          const Value& low, const Value& high);
double like_selectivity(const CollectionStats& stats, std::string_view field,
                        std::string_view pattern);

struct CostPair {
  double io = 0;
  double cpu = 0;
  double total() const { return io + cpu; }
  bool operator==(const CostPair&) const = default;
};

class CostEstimator {
 public:
  // `factors` null: the default factors.
  explicit CostEstimator(const CollectionStats& stats,
                         const OperationCostFactors* factors = nullptr)
      : stats_(stats), factors_(factors != nullptr ? *factors : default_cost_factors()) {}

  // The planner's estimator: the statistics' calibrated factors when they have them.
  static CostEstimator for_planner(const CollectionStats& stats) {
    return CostEstimator(stats,
                         stats.calibrated_cost_factors ? &*stats.calibrated_cost_factors : nullptr);
  }

  const CollectionStats& stats() const { return stats_; }
  const OperationCostFactors& factors() const { return factors_; }

  // The one price of reading rows: 0.2 of them in sequential pages and 0.8 in per-tuple CPU,
  // each at the factor's rate relative to its default (so that the default factors give 0.2 and
  // 0.8 of the rows). Every cost of scanning, filtering or fetching rows is this one.
  CostPair rows_cost(double rows) const;
  // Rows kept, at least one, priced by rows_cost.
  CostPair scan_cost(double selectivity) const;
  CostPair filtered_scan_cost(const Condition& condition) const;
  // max(k, 1) x max(log2(points), 1) steps, priced at the random-page and distance rates.
  CostPair index_search_cost(std::uint64_t k) const;

 private:
  const CollectionStats& stats_;
  const OperationCostFactors& factors_;
};

double estimate_selectivity(const CostEstimator& estimator, const Condition& condition);

}  // namespace helvodb::helvoql
