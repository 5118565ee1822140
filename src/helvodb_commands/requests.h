#pragma once
// The request records of the database's commands, read from the call's argument (records/json):
// objects with camelCase keys, unknown keys skipped, or arrays of the fields in declaration
// order. Trailing defaulted fields may be left off an array (`short_arrays`); required and
// optional fields must be present there, an optional one as null. A defaulted field refuses
// null unless it is itself optional.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/json/value.h"
#include "records/record.h"

namespace tavlo::helvodb_commands {

using JsonValue = records::json::Value;

// Checks for the free JSON fields that must have one shape: an object of numbers (a sparse
// vector) and an object of anything (query parameters). The message is the reader's.
std::expected<void, std::string> check_sparse_vector_value(const JsonValue& v);
std::expected<void, std::string> check_object_value(const JsonValue& v);

#define TAVLO_REQUEST(Name)                                        \
  static constexpr std::string_view record_name = #Name;           \
  static constexpr auto unknown_keys = records::UnknownKeys::skip; \
  static constexpr bool short_arrays = true

struct CreateCollectionRequest {
  std::string name;
  std::uint64_t dimension = 0;
  std::string metric = "cosine";
  std::string storage_mode = "full";
  std::optional<std::uint64_t> hnsw_m;
  std::optional<std::uint64_t> hnsw_ef_construction;
  std::optional<float> hnsw_alpha;
  std::optional<std::uint64_t> hnsw_max_elements;
  std::optional<std::uint32_t> pq_rescore_oversampling;
  TAVLO_REQUEST(CreateCollectionRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = CreateCollectionRequest;
    return std::make_tuple(
        required("name", &R::name), required("dimension", &R::dimension),
        defaulted("metric", &R::metric), defaulted("storageMode", &R::storage_mode),
        defaulted("hnswM", &R::hnsw_m), defaulted("hnswEfConstruction", &R::hnsw_ef_construction),
        defaulted("hnswAlpha", &R::hnsw_alpha), defaulted("hnswMaxElements", &R::hnsw_max_elements),
        defaulted("pqRescoreOversampling", &R::pq_rescore_oversampling));
  }
};

struct CreateMetadataCollectionRequest {
  std::string name;
  TAVLO_REQUEST(CreateMetadataCollectionRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("name", &CreateMetadataCollectionRequest::name));
  }
};

struct CreateGraphCollectionRequest {
  std::string name;
  std::optional<std::uint64_t> dimension;
  std::string metric = "cosine";
  std::optional<JsonValue> graph_schema;
  TAVLO_REQUEST(CreateGraphCollectionRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = CreateGraphCollectionRequest;
    return std::make_tuple(required("name", &R::name), defaulted("dimension", &R::dimension),
                           defaulted("metric", &R::metric),
                           defaulted("graphSchema", &R::graph_schema));
  }
};

// ListIndexesRequest: the collection alone.
struct ListIndexesRequest {
  std::string collection;
  TAVLO_REQUEST(ListIndexesRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("collection", &ListIndexesRequest::collection));
  }
};

// CreateIndexRequest and DropIndexRequest: a collection and a payload field.
template <class Tag>
struct FieldIndexRequest {
  std::string collection;
  std::string field_name;
  static constexpr std::string_view record_name = Tag::name;
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using namespace records;
    return std::make_tuple(required("collection", &FieldIndexRequest::collection),
                           required("fieldName", &FieldIndexRequest::field_name));
  }
};
struct CreateIndexTag {
  static constexpr std::string_view name = "CreateIndexRequest";
};
struct DropIndexTag {
  static constexpr std::string_view name = "DropIndexRequest";
};
using CreateIndexRequest = FieldIndexRequest<CreateIndexTag>;
using DropIndexRequest = FieldIndexRequest<DropIndexTag>;

struct PointInput {
  std::uint64_t id = 0;
  std::vector<float> vector;
  std::optional<JsonValue> payload;
  static constexpr std::string_view record_name = "PointInput";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using namespace records;
    return std::make_tuple(required("id", &PointInput::id), required("vector", &PointInput::vector),
                           optional("payload", &PointInput::payload));
  }
};

struct MetadataPointInput {
  std::uint64_t id = 0;
  JsonValue payload;  // null is the JSON value null
  static constexpr std::string_view record_name = "MetadataPointInput";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using namespace records;
    return std::make_tuple(required("id", &MetadataPointInput::id),
                           required("payload", &MetadataPointInput::payload));
  }
};

struct SparsePointInput {
  std::uint64_t id = 0;
  std::vector<float> vector;
  std::optional<JsonValue> payload;
  std::optional<JsonValue> sparse_vector;  // an object of numbers (checked)
  TAVLO_REQUEST(SparsePointInput);
  static constexpr auto fields() {
    using namespace records;
    using R = SparsePointInput;
    return std::make_tuple(required("id", &R::id), required("vector", &R::vector),
                           optional("payload", &R::payload),
                           defaulted("sparseVector", &R::sparse_vector));
  }
  static std::expected<void, std::string> check(const SparsePointInput& p) {
    if (!p.sparse_vector) return {};
    return check_sparse_vector_value(*p.sparse_vector);
  }
};

template <class Point, class Tag>
struct PointsRequest {
  std::string collection;
  std::vector<Point> points;
  static constexpr std::string_view record_name = Tag::name;
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using namespace records;
    return std::make_tuple(required("collection", &PointsRequest::collection),
                           required("points", &PointsRequest::points));
  }
};
struct UpsertTag {
  static constexpr std::string_view name = "UpsertRequest";
};
struct UpsertMetadataTag {
  static constexpr std::string_view name = "UpsertMetadataRequest";
};
struct SparseUpsertTag {
  static constexpr std::string_view name = "SparseUpsertRequest";
};
using UpsertRequest = PointsRequest<PointInput, UpsertTag>;
using UpsertMetadataRequest = PointsRequest<MetadataPointInput, UpsertMetadataTag>;
using SparseUpsertRequest = PointsRequest<SparsePointInput, SparseUpsertTag>;

template <class Tag>
struct IdsRequest {
  std::string collection;
  std::vector<std::uint64_t> ids;
  static constexpr std::string_view record_name = Tag::name;
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using namespace records;
    return std::make_tuple(required("collection", &IdsRequest::collection),
                           required("ids", &IdsRequest::ids));
  }
};
struct GetPointsTag {
  static constexpr std::string_view name = "GetPointsRequest";
};
struct DeletePointsTag {
  static constexpr std::string_view name = "DeletePointsRequest";
};
using GetPointsRequest = IdsRequest<GetPointsTag>;
using DeletePointsRequest = IdsRequest<DeletePointsTag>;

struct ScrollRequest {
  std::string collection;
  std::optional<std::uint64_t> cursor;
  std::uint64_t batch_size = 100;
  std::optional<JsonValue> filter;
  TAVLO_REQUEST(ScrollRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = ScrollRequest;
    return std::make_tuple(required("collection", &R::collection), defaulted("cursor", &R::cursor),
                           defaulted("batchSize", &R::batch_size), defaulted("filter", &R::filter));
  }
};

struct SearchRequest {
  std::string collection;
  std::vector<float> vector;
  std::uint64_t top_k = 10;
  std::optional<JsonValue> filter;
  std::optional<std::string> quality;
  TAVLO_REQUEST(SearchRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = SearchRequest;
    return std::make_tuple(required("collection", &R::collection), required("vector", &R::vector),
                           defaulted("topK", &R::top_k), defaulted("filter", &R::filter),
                           defaulted("quality", &R::quality));
  }
};

struct IndividualSearchRequest {
  std::vector<float> vector;
  std::uint64_t top_k = 10;
  std::optional<JsonValue> filter;
  std::optional<std::string> quality;
  TAVLO_REQUEST(IndividualSearchRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = IndividualSearchRequest;
    return std::make_tuple(required("vector", &R::vector), defaulted("topK", &R::top_k),
                           defaulted("filter", &R::filter), defaulted("quality", &R::quality));
  }
};

struct BatchSearchRequest {
  std::string collection;
  std::vector<IndividualSearchRequest> searches;
  TAVLO_REQUEST(BatchSearchRequest);
  static constexpr auto fields() {
    using namespace records;
    return std::make_tuple(required("collection", &BatchSearchRequest::collection),
                           required("searches", &BatchSearchRequest::searches));
  }
};

struct TextSearchRequest {
  std::string collection;
  std::string query;
  std::uint64_t top_k = 10;
  std::optional<JsonValue> filter;
  TAVLO_REQUEST(TextSearchRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = TextSearchRequest;
    return std::make_tuple(required("collection", &R::collection), required("query", &R::query),
                           defaulted("topK", &R::top_k), defaulted("filter", &R::filter));
  }
};

struct HybridSearchRequest {
  std::string collection;
  std::vector<float> vector;
  std::string query;
  std::uint64_t top_k = 10;
  float vector_weight = 0.5F;
  std::optional<JsonValue> filter;
  TAVLO_REQUEST(HybridSearchRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = HybridSearchRequest;
    return std::make_tuple(required("collection", &R::collection), required("vector", &R::vector),
                           required("query", &R::query), defaulted("topK", &R::top_k),
                           defaulted("vectorWeight", &R::vector_weight),
                           defaulted("filter", &R::filter));
  }
};

struct MultiQuerySearchRequest {
  std::string collection;
  std::vector<std::vector<float>> vectors;
  std::uint64_t top_k = 10;
  std::string fusion = "rrf";
  std::optional<JsonValue> fusion_params;
  std::optional<JsonValue> filter;
  TAVLO_REQUEST(MultiQuerySearchRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = MultiQuerySearchRequest;
    return std::make_tuple(required("collection", &R::collection), required("vectors", &R::vectors),
                           defaulted("topK", &R::top_k), defaulted("fusion", &R::fusion),
                           defaulted("fusionParams", &R::fusion_params),
                           defaulted("filter", &R::filter));
  }
};

struct QueryRequest {
  std::string query;
  JsonValue params = JsonValue(records::json::Object{});
  TAVLO_REQUEST(QueryRequest);
  static constexpr auto fields() {
    using namespace records;
    return std::make_tuple(required("query", &QueryRequest::query),
                           defaulted("params", &QueryRequest::params));
  }
  static std::expected<void, std::string> check(const QueryRequest& r) {
    return check_object_value(r.params);
  }
};

struct SparseSearchRequest {
  std::string collection;
  JsonValue sparse_vector;
  std::uint64_t top_k = 10;
  std::optional<std::string> index_name;
  TAVLO_REQUEST(SparseSearchRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = SparseSearchRequest;
    return std::make_tuple(required("collection", &R::collection),
                           required("sparseVector", &R::sparse_vector),
                           defaulted("topK", &R::top_k), defaulted("indexName", &R::index_name));
  }
  static std::expected<void, std::string> check(const SparseSearchRequest& r) {
    return check_sparse_vector_value(r.sparse_vector);
  }
};

struct HybridSparseSearchRequest {
  std::string collection;
  std::vector<float> vector;
  JsonValue sparse_vector;
  std::uint64_t top_k = 10;
  TAVLO_REQUEST(HybridSparseSearchRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = HybridSparseSearchRequest;
    return std::make_tuple(required("collection", &R::collection), required("vector", &R::vector),
                           required("sparseVector", &R::sparse_vector),
                           defaulted("topK", &R::top_k));
  }
  static std::expected<void, std::string> check(const HybridSparseSearchRequest& r) {
    return check_sparse_vector_value(r.sparse_vector);
  }
};

struct TrainPqRequest {
  std::string collection;
  std::optional<std::uint64_t> m;
  std::optional<std::uint64_t> k;
  std::optional<bool> opq;
  TAVLO_REQUEST(TrainPqRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = TrainPqRequest;
    return std::make_tuple(required("collection", &R::collection), defaulted("m", &R::m),
                           defaulted("k", &R::k), defaulted("opq", &R::opq));
  }
};

// The argument "limits" of update_guardrails, and the answer of get_guardrails.
struct GuardrailLimitsRecord {
  std::uint32_t max_depth = 0;
  std::uint64_t max_cardinality = 0;
  std::uint64_t memory_limit_bytes = 0;
  std::uint64_t timeout_ms = 0;
  std::uint32_t rate_limit_qps = 0;
  std::uint32_t circuit_failure_threshold = 0;
  std::uint64_t circuit_recovery_seconds = 0;
  static constexpr std::string_view record_name = "GuardrailLimits";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using namespace records;
    using R = GuardrailLimitsRecord;
    return std::make_tuple(
        required("maxDepth", &R::max_depth), required("maxCardinality", &R::max_cardinality),
        required("memoryLimitBytes", &R::memory_limit_bytes), required("timeoutMs", &R::timeout_ms),
        required("rateLimitQps", &R::rate_limit_qps),
        required("circuitFailureThreshold", &R::circuit_failure_threshold),
        required("circuitRecoverySeconds", &R::circuit_recovery_seconds));
  }
};

struct AddEdgeRequest {
  std::string collection;
  std::uint64_t id = 0;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::string label;
  std::optional<JsonValue> properties;
  TAVLO_REQUEST(AddEdgeRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = AddEdgeRequest;
    return std::make_tuple(required("collection", &R::collection), required("id", &R::id),
                           required("source", &R::source), required("target", &R::target),
                           required("label", &R::label), defaulted("properties", &R::properties));
  }
};

struct BatchEdgeInput {
  std::uint64_t id = 0;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::string label;
  std::optional<JsonValue> properties;
  TAVLO_REQUEST(BatchEdgeInput);
  static constexpr auto fields() {
    using namespace records;
    using R = BatchEdgeInput;
    return std::make_tuple(required("id", &R::id), required("source", &R::source),
                           required("target", &R::target), required("label", &R::label),
                           defaulted("properties", &R::properties));
  }
};

struct AddEdgesBatchRequest {
  std::string collection;
  std::vector<BatchEdgeInput> edges;
  TAVLO_REQUEST(AddEdgesBatchRequest);
  static constexpr auto fields() {
    using namespace records;
    return std::make_tuple(required("collection", &AddEdgesBatchRequest::collection),
                           required("edges", &AddEdgesBatchRequest::edges));
  }
};

struct GetEdgesRequest {
  std::string collection;
  std::optional<std::string> label;
  std::optional<std::uint64_t> source;
  std::optional<std::uint64_t> target;
  TAVLO_REQUEST(GetEdgesRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = GetEdgesRequest;
    return std::make_tuple(required("collection", &R::collection), optional("label", &R::label),
                           optional("source", &R::source), optional("target", &R::target));
  }
};

struct TraverseGraphRequest {
  std::string collection;
  std::uint64_t source = 0;
  std::uint32_t max_depth = 3;
  std::optional<std::vector<std::string>> rel_types;
  std::uint64_t limit = 100;
  std::string algorithm = "bfs";
  TAVLO_REQUEST(TraverseGraphRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = TraverseGraphRequest;
    return std::make_tuple(required("collection", &R::collection), required("source", &R::source),
                           defaulted("maxDepth", &R::max_depth),
                           optional("relTypes", &R::rel_types), defaulted("limit", &R::limit),
                           defaulted("algorithm", &R::algorithm));
  }
};

struct TraverseGraphParallelRequest {
  std::string collection;
  std::vector<std::uint64_t> sources;
  std::uint32_t max_depth = 3;
  std::uint64_t limit = 100;
  std::optional<std::vector<std::string>> rel_types;
  TAVLO_REQUEST(TraverseGraphParallelRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = TraverseGraphParallelRequest;
    return std::make_tuple(required("collection", &R::collection), required("sources", &R::sources),
                           defaulted("maxDepth", &R::max_depth), defaulted("limit", &R::limit),
                           optional("relTypes", &R::rel_types));
  }
};

struct GetNodeDegreeRequest {
  std::string collection;
  std::uint64_t node_id = 0;
  TAVLO_REQUEST(GetNodeDegreeRequest);
  static constexpr auto fields() {
    using namespace records;
    return std::make_tuple(required("collection", &GetNodeDegreeRequest::collection),
                           required("nodeId", &GetNodeDegreeRequest::node_id));
  }
};

#undef TAVLO_REQUEST

}  // namespace tavlo::helvodb_commands
