#pragma once
// What several command families share: collection lookups, the readers of a metric, a storage
// mode, a payload filter, a sparse vector and a fusion strategy, and the building of graph
// edges from request data. Each answers its value or the service's error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/core/fusion.h"
#include "helvodb/core/graph_edge.h"
#include "helvodb/core/options.h"
#include "helvodb/core/point_forms.h"
#include "helvodb/database/database.h"
#include "helvodb/filter/condition.h"
#include "helvodb_commands/command_frame.h"
#include "helvodb_commands/requests.h"

namespace tavlo::helvodb_commands {

// The vector collection of that name: CollectionNotFound when no collection of any kind has
// it, InvalidConfig "Collection '{}' is not a vector collection" for a graph or metadata one.
HelvoDbResult<helvodb::Collection> require_vector_collection(helvodb::Database& db,
                                                             std::string_view name);
// Only vector collections are found; any other name is CollectionNotFound.
HelvoDbResult<helvodb::Collection> lookup_vector_collection(helvodb::Database& db,
                                                            std::string_view name);
// Only graph collections are found; any other name is CollectionNotFound.
HelvoDbResult<helvodb::Collection> lookup_graph_collection(helvodb::Database& db,
                                                           std::string_view name);

// Trimmed, lower-cased; InvalidConfig with the parser's text when unknown.
HelvoDbResult<helvodb::DistanceMetric> parse_metric_arg(std::string_view text);
HelvoDbResult<helvodb::StorageMode> parse_storage_mode_arg(std::string_view text);
// The names a collection description uses ("cosine", "euclidean", "dot", ...; "full", "sq8",
// "binary", "pq", "rabitq").
std::string_view metric_text(helvodb::DistanceMetric metric);
std::string_view storage_mode_text(helvodb::StorageMode mode);

// No quality for an absent or blank value; else the parsed quality, or InvalidConfig "Unknown
// search quality '{}'" with the accepted forms.
HelvoDbResult<std::optional<helvodb::SearchQuality>> parse_quality_arg(
    const std::optional<std::string>& text);
// InvalidConfig for the names agent memory keeps for its own collections.
HelvoDbResult<void> check_user_collection_name(std::string_view name);

// No filter for an absent value or null; else Filter::from_json, its text ("Invalid filter:
// ...") as InvalidConfig.
HelvoDbResult<std::optional<helvodb::Filter>> parse_filter_arg(const std::optional<JsonValue>& v);

// A request's sparse vector (an object of numbers, checked when the request was read) as the
// engine's: keys are decimal u32 indexes with an optional leading "+"; equal indexes summed,
// exact zeros dropped. InvalidConfig "Sparse vector key '{}' is not a valid u32 dimension
// index" names the first bad key.
HelvoDbResult<helvodb::SparseVector> parse_sparse_vector_arg(const JsonValue& v);

// The fusion of multi_query_search from its name (full Unicode lower-casing) and parameters.
HelvoDbResult<helvodb::FusionStrategy> parse_fusion_strategy(
    std::string_view name, const std::optional<JsonValue>& params);

// An edge with a trimmed, non-empty label and the properties of an object (anything else gives
// none); an empty label is InvalidConfig holding the engine's "[HELVO-021] ..." text.
HelvoDbResult<helvodb::GraphEdge> build_graph_edge(std::uint64_t id, std::uint64_t source,
                                                   std::uint64_t target, std::string_view label,
                                                   const std::optional<JsonValue>& properties);
// Every input in order; the first failure ends it and drops what was built.
HelvoDbResult<std::vector<helvodb::GraphEdge>> collect_graph_edges(
    const std::vector<BatchEdgeInput>& inputs);

// An engine failure as the service's InvalidConfig carrying the engine's whole display text
// (the commands whose answer code is INVALID_CONFIG whatever the engine said).
HelvoDbError as_invalid_config(const helvodb::HelvoError& error, std::string_view prefix = {});

}  // namespace tavlo::helvodb_commands
