/*
 * Estimates what share of a collection's rows a condition keeps, and prices scans and index
 * searches. estimate_selectivity walks the condition tree recursively and hands comparisons, IN
 * lists, ranges and LIKE patterns to helpers that work from histograms or distinct counts, with
 * fixed shares where statistics are lacking. filtered_scan_cost passes the resulting share to
 * scan_cost, which turns it into a row count for rows_cost to price. index_search_cost stands
 * apart: it depends on the collection size and k, not on a condition. The statistics are only read
 * here.
 */
#include "helvodb/helvoql/planner/estimates.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace helvodb::helvoql {
namespace {

// The share assumed when neither a histogram nor a distinct count can answer.
constexpr double kDefaultSelectivity = 0.1;

// A value as a number: integers, floats and booleans (1 or 0); nothing for other kinds.
std::optional<double> numeric(const Value& v) {
  // Integers beyond 2^53 are rounded to the nearest double, so neighbouring large values can land
  // on the same histogram point.
  switch (v.kind()) {
    case Value::Kind::Integer:
      return static_cast<double>(std::get<Value::Integer>(v.node).value);
    case Value::Kind::UnsignedInteger:
      return static_cast<double>(std::get<Value::UnsignedInteger>(v.node).value);
    case Value::Kind::Float:
      return std::get<Value::Float>(v.node).value;
    case Value::Kind::Boolean:
      return std::get<Value::Boolean>(v.node).value ? 1.0 : 0.0;
    default:
      return std::nullopt;
  }
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// The field's entry in column_stats, else in field_stats.
const ColumnStats* first_entry(const CollectionStats& stats, std::string_view field) {
  // An entry in column_stats wins even if it has no histogram; field_stats is then not consulted.
  // The pointer refers into stats and must not outlive it.
  if (auto it = stats.column_stats.find(field); it != stats.column_stats.end()) return &it->second;
  if (auto it = stats.field_stats.find(field); it != stats.field_stats.end()) return &it->second;
  return nullptr;
}

// Can be 0 even when there are buckets, so callers test the result before dividing by it.
double bucket_total(const Histogram& h) {
  double total = 0;
  for (const auto& b : h.buckets) total += static_cast<double>(b.count);
  return total;
}

// The fraction of values below x; `total` > 0.
double fraction_below(const Histogram& h, double total, double x) {
  // Needs buckets in ascending order, since it stops at the first one that ends above x. That
  // bucket counts in proportion, as if its values were spread evenly. With [0, 10) holding 30 rows
  // and [10, 20) holding 70, x = 15 gives 30 + 70 * 5 / 10 = 65 of 100, or 0.65. If x falls in a
  // gap before the bucket, the bucket adds nothing.
  double sum = 0;
  for (const auto& b : h.buckets) {
    if (b.upper_bound <= x) {
      sum += static_cast<double>(b.count);
      continue;
    }
    const double width = b.upper_bound - b.lower_bound;
    if (x > b.lower_bound && width > 0)
      sum += static_cast<double>(b.count) * (x - b.lower_bound) / width;
    break;
  }
  return clamp01(sum / total);
}

}  // namespace

// Built once on first use. The cost functions divide by these values, so they act as the unit
// against which an estimator's own factors are measured.
const OperationCostFactors& default_cost_factors() {
  static const OperationCostFactors factors;
  return factors;
}

// Never returns a histogram without buckets, which is what lets callers use front() and back()
// unchecked.
const Histogram* field_histogram(const CollectionStats& stats, std::string_view field) {
  const ColumnStats* entry = first_entry(stats, field);
  if (entry == nullptr || !entry->histogram || entry->histogram->buckets.empty()) return nullptr;
  return &*entry->histogram;
}

// Returns the share of rows equal to one value and the distinct count behind it; a count of 0
// marks the default share. It assumes every distinct value is equally frequent, so 50 distinct
// values give {0.02, 50}. Here field_stats is tried before column_stats, the reverse of
// first_entry. A zero distinct count, or a zero row total beside it, disqualifies an entry.
std::pair<double, double> equality_selectivity(const CollectionStats& stats,
                                               std::string_view field) {
  if (auto it = stats.field_stats.find(field);
      it != stats.field_stats.end() && it->second.distinct_values > 0 && stats.total_points > 0) {
    const double c = static_cast<double>(it->second.distinct_values);
    return {1.0 / c, c};
  }
  if (stats.column_stats.empty()) return {kDefaultSelectivity, 0};
  if (auto it = stats.column_stats.find(field);
      it != stats.column_stats.end() && it->second.distinct_count > 0 && stats.row_count > 0) {
    const double c = static_cast<double>(it->second.distinct_count);
    return {1.0 / c, c};
  }
  return {kDefaultSelectivity, 0};
}

double histogram_point_selectivity(const Histogram& h, double value) {
  const double total = bucket_total(h);
  if (total == 0) return 0;
  // Finds the first bucket that starts above value, so the candidate is the one before it; i == 0
  // means value lies below all buckets. This binary search needs buckets sorted by lower bound.
  const auto it = std::ranges::upper_bound(h.buckets, value, {}, &HistogramBucket::lower_bound);
  const auto i = static_cast<std::size_t>(it - h.buckets.begin());
  if (i > 0) {
    const auto& b = h.buckets[i - 1];
    // The bucket's rows are split evenly over its distinct values: 70 of 100 rows with 7 distinct
    // values give 70 / (100 * 7) = 0.1. The upper bound is exclusive.
    if (value < b.upper_bound && b.distinct_count > 0)
      return std::min(
          1.0, static_cast<double>(b.count) / (total * static_cast<double>(b.distinct_count)));
  }
  // A value outside the buckets, or in one without a distinct count, is taken to match about one
  // row rather than none.
  return std::min(1.0, 1.0 / total);
}

double comparison_selectivity(const CollectionStats& stats, std::string_view field, CompareOp op,
                              const Value& value) {
  // A parameter has no value yet, so the histogram cannot be asked.
  if (value.kind() == Value::Kind::Parameter) return kDefaultSelectivity;
  const auto v = numeric(value);
  const Histogram* h = v ? field_histogram(stats, field) : nullptr;
  // Reached for non-numeric values such as strings and for fields without a histogram. The
  // operator is ignored here, so a range comparison gets the same share as an equality. Past this
  // line v is known to hold a number.
  if (h == nullptr) return equality_selectivity(stats, field).first;
  const double total = bucket_total(*h);
  const double first_lower = h->buckets.front().lower_bound;
  const double last_upper = h->buckets.back().upper_bound;
  // The two lambdas are complements for the same x. Both settle an empty histogram and points at
  // or beyond its ends first, so fraction_below is never called with a total of 0.
  auto greater_from = [&](double x) {
    if (total == 0 || x <= first_lower) return 1.0;
    if (x >= last_upper) return 0.0;
    return 1.0 - fraction_below(*h, total, x);
  };
  auto less_than = [&](double x) {
    if (total == 0 || x <= first_lower) return 0.0;
    if (x >= last_upper) return 1.0;
    return fraction_below(*h, total, x);
  };
  double s = 0;
  switch (op) {
    case CompareOp::Eq:
      s = total == 0 ? 0.0 : histogram_point_selectivity(*h, *v);
      break;
    case CompareOp::NotEq:
      s = total == 0 ? 1.0 : 1.0 - histogram_point_selectivity(*h, *v);
      break;
    case CompareOp::Gt:
      // next_up moves the point just past the value, so the value itself is left out of > and
      // counted in <=. Gt and Lte use the same point, as do Gte and Lt, so each pair adds up to 1.
      s = greater_from(next_up(*v));
      break;
    case CompareOp::Gte:
      s = greater_from(*v);
      break;
    case CompareOp::Lt:
      s = less_than(*v);
      break;
    case CompareOp::Lte:
      s = less_than(next_up(*v));
      break;
  }
  return clamp01(s);
}

double in_list_selectivity(const CollectionStats& stats, std::string_view field,
                           const std::vector<Value>& values, bool negated) {
  const Histogram* h = field_histogram(stats, field);
  const bool any_numeric =
      std::ranges::any_of(values, [](const Value& v) { return numeric(v).has_value(); });
  double s = 0;
  // With a histogram and at least one number in the list, the numeric values' shares are added and
  // the other values contribute nothing. Otherwise each value counts as one average equality.
  // Repeated values are counted each time.
  if (h != nullptr && any_numeric) {
    for (const auto& v : values) {
      if (auto x = numeric(v)) s += histogram_point_selectivity(*h, *x);
    }
  } else {
    s = static_cast<double>(values.size()) * equality_selectivity(stats, field).first;
  }
  // Clamping has to come before the negation: 15 values at 0.1 sum to 1.5, and NOT IN would
  // otherwise come out as -0.5. An empty list gives 0, or 1 when negated.
  s = clamp01(s);
  return negated ? 1.0 - s : s;
}

// The flag tells whether a histogram produced the share; false comes with the fixed 0.3. Both ends
// must be numeric for the histogram to be used.
std::pair<bool, double> range_selectivity(const CollectionStats& stats, std::string_view field,
                                          const Value& low_value, const Value& high_value) {
  const auto low = numeric(low_value);
  const auto high = numeric(high_value);
  const Histogram* h = low && high ? field_histogram(stats, field) : nullptr;
  if (h == nullptr) return {false, 0.3};
  const double x_low = *low;
  const double x_high = next_up(*high);  // the upper end is inclusive
  // Reversed ends match nothing. Equal ends pass this test, since x_high has been moved up.
  if (x_low > x_high) return {true, 0.0};
  const double total = bucket_total(*h);
  const double first_lower = h->buckets.front().lower_bound;
  const double last_upper = h->buckets.back().upper_bound;
  // The total is tested here, before the division at the end.
  if (total == 0 || first_lower >= x_high || last_upper <= x_low) return {true, 0.0};
  if (x_low <= first_lower && last_upper <= x_high) return {true, 1.0};
  double sum = 0;
  for (const auto& b : h->buckets) {
    const double width = b.upper_bound - b.lower_bound;
    // Adds the overlapping part of each bucket. With [0, 10) holding 30 rows and [10, 20) holding
    // 70, BETWEEN 5 AND 15 gives 15 + 35 = 50 of 100, or 0.5. Buckets of zero width are skipped to
    // avoid dividing by zero.
    if (b.upper_bound > x_low && b.lower_bound < x_high && width > 0) {
      sum += static_cast<double>(b.count) *
             (std::min(x_high, b.upper_bound) - std::max(x_low, b.lower_bound)) / width;
    }
  }
  return {true, clamp01(sum / total)};
}

double like_selectivity(const CollectionStats& stats, std::string_view field,
                        std::string_view pattern) {
  // Only a prefix followed by "%" can narrow by distinct values.
  if (pattern.empty() || pattern.back() != '%' || pattern.front() == '%') return 0.05;
  if (field_histogram(stats, field) == nullptr) return kDefaultSelectivity;
  const ColumnStats* entry = first_entry(stats, field);
  if (entry == nullptr) return 1.0;
  const double distinct = static_cast<double>(std::max<std::uint64_t>(entry->distinct_count, 1));
  // The floor keeps a prefix on a column with many distinct values from looking almost free: 1000
  // distinct values give 0.001, raised to 0.01. The prefix's length plays no part.
  return std::clamp(1.0 / distinct, 0.01, 1.0);
}

double estimate_selectivity(const CostEstimator& estimator, const Condition& condition) {
  const CollectionStats& stats = estimator.stats();
  switch (condition.kind()) {
    case Condition::Kind::VectorSearch:
    case Condition::Kind::VectorFusedSearch:
    case Condition::Kind::SparseVectorSearch:
    case Condition::Kind::Similarity:
      // Vector predicates do not reduce the row estimate, so under AND they leave the other side's
      // share unchanged.
      return 1.0;
    case Condition::Kind::Comparison: {
      const auto& c = std::get<Comparison>(condition.node);
      return comparison_selectivity(stats, c.column, c.op, c.value);
    }
    case Condition::Kind::In: {
      const auto& c = std::get<InCondition>(condition.node);
      return in_list_selectivity(stats, c.column, c.values, c.negated);
    }
    case Condition::Kind::Between: {
      const auto& c = std::get<BetweenCondition>(condition.node);
      return range_selectivity(stats, c.column, c.low, c.high).second;
    }
    case Condition::Kind::Like: {
      const auto& c = std::get<LikeCondition>(condition.node);
      return like_selectivity(stats, c.column, c.pattern);
    }
    case Condition::Kind::IsNull: {
      // The column's null fraction, for IS NULL and IS NOT NULL alike.
      const auto& c = std::get<IsNullCondition>(condition.node);
      const auto it = stats.field_stats.find(c.column);
      // Only field_stats is consulted for null counts. The max with 1 below avoids a division by
      // zero when total_points is 0.
      if (it == stats.field_stats.end()) return kDefaultSelectivity;
      return static_cast<double>(it->second.null_count) /
             static_cast<double>(std::max<std::uint64_t>(stats.total_points, 1));
    }
    // From here through GeoBbox the shares are fixed and no statistics are read.
    case Condition::Kind::Match:
      return 0.1;
    case Condition::Kind::GraphMatch:
      return 0.5;
    case Condition::Kind::Contains:
      return 0.1;
    case Condition::Kind::ContainsText:
      return 0.05;
    case Condition::Kind::GeoDistance:
      return 0.1;
    case Condition::Kind::GeoBbox:
      return 0.2;
    case Condition::Kind::And: {
      const auto& both = std::get<Condition::And>(condition.node);
      // Treats both sides as independent: 0.1 and 0.2 give 0.02.
      return estimate_selectivity(estimator, *both.left) *
             estimate_selectivity(estimator, *both.right);
    }
    case Condition::Kind::Or: {
      const auto& either = std::get<Condition::Or>(condition.node);
      const double a = estimate_selectivity(estimator, *either.left);
      const double b = estimate_selectivity(estimator, *either.right);
      // Subtracts the overlap so rows matching both sides count once: 0.1 and 0.2 give 0.3 - 0.02
      // = 0.28.
      return clamp01(a + b - a * b);
    }
    case Condition::Kind::Not:
      return 1.0 - estimate_selectivity(estimator, *std::get<Condition::Not>(condition.node).inner);
    case Condition::Kind::Group:
      return estimate_selectivity(estimator, *std::get<Condition::Group>(condition.node).inner);
  }
  return kDefaultSelectivity;
}

// The first part scales with seq_page_cost and the second with cpu_tuple_cost. 1000 rows cost
// {200, 800} at the default factors, and {400, 800} if seq_page_cost is doubled.
CostPair CostEstimator::rows_cost(double rows) const {
  const OperationCostFactors& d = default_cost_factors();
  // Price ratios first, so the default factors give exactly 0.2 and 0.8 of the rows.
  return {rows * 0.2 * (factors_.seq_page_cost / d.seq_page_cost),
          rows * 0.8 * (factors_.cpu_tuple_cost / d.cpu_tuple_cost)};
}

CostPair CostEstimator::scan_cost(double selectivity) const {
  // Uses the larger of the two row counts, so it is enough for one of them to be filled in. At
  // least one row is charged, so even a share of 0 or an empty collection has a cost above zero at
  // the default factors.
  const double rows = static_cast<double>(std::max(stats_.total_points, stats_.row_count));
  return rows_cost(std::max(rows * clamp01(selectivity), 1.0));
}

CostPair CostEstimator::filtered_scan_cost(const Condition& condition) const {
  return scan_cost(estimate_selectivity(*this, condition));
}

// Work is k times the base-2 logarithm of the collection size. For 1024 rows and k = 10 that is 10
// * 10 = 100, priced {50, 100} at the default factors. Size, k and hops are each raised to at
// least 1, which keeps the logarithm defined and the work from reaching zero.
CostPair CostEstimator::index_search_cost(std::uint64_t k) const {
  const double n = static_cast<double>(
      std::max<std::uint64_t>(std::max(stats_.total_points, stats_.row_count), 1));
  const double hops = std::max(std::log2(n), 1.0);
  const double work = static_cast<double>(std::max<std::uint64_t>(k, 1)) * hops;
  const OperationCostFactors& d = default_cost_factors();
  return {0.5 * work * (factors_.random_page_cost / d.random_page_cost),
          work * (factors_.cpu_distance_cost / d.cpu_distance_cost)};
}

}  // namespace helvodb::helvoql
