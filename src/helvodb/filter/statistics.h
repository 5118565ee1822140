#pragma once
// Collection statistics for the cost-based planner: counts and sizes from a sampling scan, per
// payload field null and distinct counts with a histogram, index sizes, and the cost factors
// calibrated from them.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helvodb/core/json_values.h"
#include "records/read_error.h"

namespace helvodb {

// The selectivity the planner assumes when the statistics know nothing of a field.
inline constexpr double kDefaultSelectivity = 0.1;

// Unit prices of the basic operations, in abstract cost units.
struct OperationCostFactors {
  double seq_page_cost = 1.0;
  double random_page_cost = 4.0;
  double cpu_tuple_cost = 0.01;
  double cpu_index_cost = 0.005;
  double cpu_distance_cost = 0.1;
  double cpu_edge_cost = 0.02;
  bool operator==(const OperationCostFactors&) const = default;
};

// The page behind the page prices.
inline constexpr double kCostPageBytes = 8192.0;

struct HistogramBucket {
  double lower_bound = 0;  // inclusive
  double upper_bound = 0;  // exclusive
  std::uint64_t count = 0;
  std::uint64_t distinct_count = 0;
  bool operator==(const HistogramBucket&) const = default;
};

struct Histogram {
  std::vector<HistogramBucket> buckets;  // ascending, contiguous when freshly built
  std::uint64_t total_count = 0;
  std::uint64_t incremental_updates = 0;
  bool stale = false;
  bool operator==(const Histogram&) const = default;
};

struct ColumnStats {
  std::string name;
  std::uint64_t null_count = 0;
  std::uint64_t distinct_count = 0;
  std::uint64_t distinct_values = 0;
  std::optional<std::string> min_value;
  std::optional<std::string> max_value;
  std::uint64_t avg_size_bytes = 0;
  std::optional<Histogram> histogram;
  bool operator==(const ColumnStats&) const = default;
};

struct IndexStats {
  std::string name;
  std::string index_type;
  std::uint64_t entry_count = 0;
  std::uint32_t depth = 0;
  std::uint64_t size_bytes = 0;
  bool operator==(const IndexStats&) const = default;
};

struct CollectionStats {
  std::uint64_t total_points = 0;
  std::uint64_t row_count = 0;
  std::uint64_t deleted_count = 0;
  std::uint64_t avg_row_size_bytes = 0;
  std::uint64_t total_size_bytes = 0;
  std::uint64_t payload_size_bytes = 0;
  std::map<std::string, ColumnStats, std::less<>> field_stats;
  std::map<std::string, ColumnStats, std::less<>> column_stats;
  std::map<std::string, IndexStats, std::less<>> index_stats;
  std::optional<std::uint64_t> last_analyzed_epoch_ms;
  std::optional<OperationCostFactors> calibrated_cost_factors;

  // Stores `column` under its name in column_stats and, as a second copy, in field_stats.
  void add_column_stats(const ColumnStats& column);
  // Builds the histogram of `values` (NaN dropped) with about `buckets` buckets and stores it
  // with the field's column stats (created empty when the field has none).
  void build_column_histogram(std::string_view field, std::vector<double> values,
                              std::size_t buckets);
  // Applies every top-level number of an object payload to both copies of its field's
  // histogram; true when some field had a histogram to apply to.
  bool observe_payload_values(const JsonValue& payload, bool added);

  bool operator==(const CollectionStats&) const = default;
};

// "collection.stats.json": the pretty file form (maps in their order, non-finite floats as null)
// and its strict reader; and the value form that ANALYZE answers (keys sorted at every level).
std::expected<CollectionStats, tavlo::records::ReadError> collection_stats_from_json(
    std::string_view text);
std::string collection_stats_to_json(const CollectionStats& stats);
JsonValue collection_stats_to_value(const CollectionStats& stats);

// The histogram of `values` (NaN dropped): one bucket per distinct value below `buckets`
// distinct values, else equal-frequency buckets with runs of one value kept whole.
Histogram build_histogram(std::vector<double> values, std::size_t buckets);
// The next representable double above `x` (+inf stays; both zeros give the least subnormal).
double next_up(double x);
// Counts one added or removed value in the bucket that holds it; marks the histogram stale once
// more than a fifth of its values have changed. False only when `stats` has no histogram for
// `field` (a value outside every bucket changes nothing, yet answers true).
bool apply_histogram_delta(std::map<std::string, ColumnStats, std::less<>>& stats,
                           std::string_view field, double value, bool added);

// `value` clamped into [minimum, maximum]; a change is announced at debug level.
double clamp_cost_factor(std::string_view field, double value, double minimum, double maximum);

// Prices derived from the statistics: page price from the sampled bytes, row price from the
// average row size, index-entry price from histogram density, random-page price from skew.
OperationCostFactors calibrate_cost_factors(const CollectionStats& stats);

}  // namespace helvodb
