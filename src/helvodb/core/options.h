#pragma once
// Option texts a user gives, turned into engine values: the distance metric and the vector
// storage mode of a collection, and the quality level of a vector search. Each parser answers the
// value or nothing; callers decide what a refusal means.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace helvodb {

enum class DistanceMetric : std::uint8_t { Cosine, Euclidean, DotProduct, Hamming, Jaccard };
enum class StorageMode : std::uint8_t { Full, SQ8, Binary, ProductQuantization, RaBitQ };

// Trimmed of Unicode white space and lower-cased: "cosine"; "euclidean", "l2"; "dot",
// "dotproduct", "inner", "ip"; "hamming"; "jaccard".
std::optional<DistanceMetric> parse_distance_metric(std::string_view text);
// parse_distance_metric, or the fixed refusal text.
std::expected<DistanceMetric, std::string> distance_metric_from_str(std::string_view text);

// Trimmed and lower-cased: "full", "f32"; "sq8", "int8"; "binary", "bit"; "pq",
// "product_quantization"; "rabitq".
std::optional<StorageMode> parse_storage_mode(std::string_view text);
// parse_storage_mode, or "Unknown storage mode '{text}'. Valid options: ..." with the text as
// given.
std::expected<StorageMode, std::string> storage_mode_from_str(std::string_view text);

namespace quality {
struct Fast {
  bool operator==(const Fast&) const = default;
};
struct Balanced {
  bool operator==(const Balanced&) const = default;
};
struct Accurate {
  bool operator==(const Accurate&) const = default;
};
struct Perfect {
  bool operator==(const Perfect&) const = default;
};
struct Custom {
  std::uint64_t ef = 0;
  bool operator==(const Custom&) const = default;
};
struct Adaptive {
  std::uint64_t min = 0;
  std::uint64_t max = 0;  // never below min
  bool operator==(const Adaptive&) const = default;
};
struct AutoTune {
  bool operator==(const AutoTune&) const = default;
};
}  // namespace quality

using SearchQuality =
    std::variant<quality::Fast, quality::Balanced, quality::Accurate, quality::Perfect,
                 quality::Custom, quality::Adaptive, quality::AutoTune>;

// The per-query options of a vector search (a statement's WITH clause): all absent means the
// collection's plain search.
struct SearchParams {
  std::optional<std::uint64_t> ef_search;
  std::optional<SearchQuality> quality;
  std::optional<bool> rerank;
  bool empty() const { return !ef_search && !quality && !rerank; }
};

// How a filtered vector search walks the index, chosen by the planner from the ids the secondary
// indexes allow and the index's size: the unfiltered search over-fetched then filtered (PQ
// rescoring at the default quality), the allowed ids' candidates at the default quality, every
// allowed id scored exactly, or the graph walk restricted to the allowed ids.
enum class FilteredWalk : std::uint8_t { Overfetch, AllowedCandidates, ExactScore, AllowedGraph };

// Lower-cased but not trimmed: "fast", "balanced", "accurate", "perfect", "auto" / "autotune" /
// "auto_tune", "custom:N", "adaptive:MIN:MAX" (N, MIN, MAX: decimal digits with at most one
// leading "+", fitting 64 bits; MAX not below MIN).
std::optional<SearchQuality> parse_search_quality(std::string_view text);

// Unicode white space trimmed at both ends and full lower-casing, shared by the parsers.
std::string trim_and_lower(std::string_view text);

}  // namespace helvodb
