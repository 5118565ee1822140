#pragma once
// The request records of the agent-memory commands: objects with camelCase keys (unknown keys
// skipped) or arrays of the fields in declaration order, trailing defaulted fields left off.
// Defaulted fields refuse null; `sinceTimestamp` is the one optional field.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "helvodb/agent/memory_ttl.h"
#include "helvodb_commands/requests.h"
#include "records/json/value.h"
#include "records/record.h"

namespace tavlo::helvodb_commands::memory {

#define TAVLO_MEMORY_REQUEST(Name)                                 \
  static constexpr std::string_view record_name = #Name;           \
  static constexpr auto unknown_keys = records::UnknownKeys::skip; \
  static constexpr bool short_arrays = true

struct SemanticStoreRequest {
  std::uint64_t id = 0;
  std::string content;
  std::vector<float> embedding;
  TAVLO_MEMORY_REQUEST(SemanticStoreRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = SemanticStoreRequest;
    return std::make_tuple(required("id", &R::id), required("content", &R::content),
                           required("embedding", &R::embedding));
  }
};

struct SemanticStoreWithTtlRequest {
  std::uint64_t id = 0;
  std::string content;
  std::vector<float> embedding;
  std::uint64_t ttl_seconds = 0;
  TAVLO_MEMORY_REQUEST(SemanticStoreWithTtlRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = SemanticStoreWithTtlRequest;
    return std::make_tuple(required("id", &R::id), required("content", &R::content),
                           required("embedding", &R::embedding),
                           required("ttlSeconds", &R::ttl_seconds));
  }
};

struct SemanticQueryRequest {
  std::vector<float> embedding;
  std::uint64_t top_k = 10;
  TAVLO_MEMORY_REQUEST(SemanticQueryRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = SemanticQueryRequest;
    return std::make_tuple(required("embedding", &R::embedding), defaulted("topK", &R::top_k));
  }
};

struct SemanticDeleteRequest {
  std::uint64_t id = 0;
  TAVLO_MEMORY_REQUEST(SemanticDeleteRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("id", &SemanticDeleteRequest::id));
  }
};

struct EpisodicRecordRequest {
  std::uint64_t event_id = 0;
  std::string content;
  std::int64_t timestamp = 0;
  std::vector<float> embedding;
  TAVLO_MEMORY_REQUEST(EpisodicRecordRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = EpisodicRecordRequest;
    return std::make_tuple(required("eventId", &R::event_id), required("content", &R::content),
                           required("timestamp", &R::timestamp),
                           required("embedding", &R::embedding));
  }
};

struct EpisodicRecentRequest {
  std::uint64_t limit = 10;
  std::optional<std::int64_t> since_timestamp;
  TAVLO_MEMORY_REQUEST(EpisodicRecentRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = EpisodicRecentRequest;
    return std::make_tuple(defaulted("limit", &R::limit),
                           defaulted("sinceTimestamp", &R::since_timestamp));
  }
};

struct EpisodicOlderThanRequest {
  std::int64_t timestamp = 0;
  std::uint64_t limit = 10;
  TAVLO_MEMORY_REQUEST(EpisodicOlderThanRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = EpisodicOlderThanRequest;
    return std::make_tuple(required("timestamp", &R::timestamp), defaulted("limit", &R::limit));
  }
};

struct EpisodicRecallSimilarRequest {
  std::vector<float> embedding;
  std::uint64_t top_k = 10;
  TAVLO_MEMORY_REQUEST(EpisodicRecallSimilarRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = EpisodicRecallSimilarRequest;
    return std::make_tuple(required("embedding", &R::embedding), defaulted("topK", &R::top_k));
  }
};

struct EpisodicDeleteRequest {
  std::uint64_t event_id = 0;
  TAVLO_MEMORY_REQUEST(EpisodicDeleteRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("eventId", &EpisodicDeleteRequest::event_id));
  }
};

struct ProceduralLearnRequest {
  std::uint64_t procedure_id = 0;
  std::string name;
  std::vector<std::string> steps;
  std::vector<float> embedding;
  float confidence = 1.0F;
  TAVLO_MEMORY_REQUEST(ProceduralLearnRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = ProceduralLearnRequest;
    return std::make_tuple(required("procedureId", &R::procedure_id), required("name", &R::name),
                           required("steps", &R::steps), required("embedding", &R::embedding),
                           defaulted("confidence", &R::confidence));
  }
};

struct ProceduralRecallRequest {
  std::vector<float> embedding;
  std::uint64_t top_k = 10;
  float min_confidence = 0.0F;
  TAVLO_MEMORY_REQUEST(ProceduralRecallRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = ProceduralRecallRequest;
    return std::make_tuple(required("embedding", &R::embedding), defaulted("topK", &R::top_k),
                           defaulted("minConfidence", &R::min_confidence));
  }
};

struct ProceduralReinforceRequest {
  std::uint64_t procedure_id = 0;
  bool success = false;
  TAVLO_MEMORY_REQUEST(ProceduralReinforceRequest);
  static constexpr auto fields() {
    using namespace records;
    using R = ProceduralReinforceRequest;
    return std::make_tuple(required("procedureId", &R::procedure_id),
                           required("success", &R::success));
  }
};

struct ProceduralDeleteRequest {
  std::uint64_t procedure_id = 0;
  TAVLO_MEMORY_REQUEST(ProceduralDeleteRequest);
  static constexpr auto fields() {
    return std::make_tuple(
        records::required("procedureId", &ProceduralDeleteRequest::procedure_id));
  }
};

struct MemoryQueryRequest {
  std::string sql;
  JsonValue params = JsonValue(records::json::Object{});
  TAVLO_MEMORY_REQUEST(MemoryQueryRequest);
  static constexpr auto fields() {
    using namespace records;
    return std::make_tuple(required("sql", &MemoryQueryRequest::sql),
                           defaulted("params", &MemoryQueryRequest::params));
  }
  static std::expected<void, std::string> check(const MemoryQueryRequest& r) {
    return check_object_value(r.params);
  }
};

struct LoadSnapshotVersionRequest {
  std::uint64_t version = 0;
  TAVLO_MEMORY_REQUEST(LoadSnapshotVersionRequest);
  static constexpr auto fields() {
    return std::make_tuple(records::required("version", &LoadSnapshotVersionRequest::version));
  }
};

// The memory kind of a request: "semantic", or {"semantic": null}; names compared exactly.
std::expected<helvodb::agent::MemoryKind, std::string> memory_kind_from_json(const JsonValue& v);

struct MemoryTtlRequest {
  JsonValue kind;  // checked by memory_kind_from_json
  std::uint64_t id = 0;
  std::uint64_t ttl_seconds = 0;
  static constexpr std::string_view record_name = "MemoryTtlRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    using namespace records;
    using R = MemoryTtlRequest;
    return std::make_tuple(required("kind", &R::kind), required("id", &R::id),
                           required("ttlSeconds", &R::ttl_seconds));
  }
  static std::expected<void, std::string> check(const MemoryTtlRequest& r) {
    auto kind = memory_kind_from_json(r.kind);
    if (!kind) return std::unexpected(std::move(kind).error());
    return {};
  }
};

struct EvictLowConfidenceRequest {
  float min_confidence = 0.0F;
  static constexpr std::string_view record_name = "EvictLowConfidenceRequest";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(
        records::required("minConfidence", &EvictLowConfidenceRequest::min_confidence));
  }
};

#undef TAVLO_MEMORY_REQUEST

}  // namespace tavlo::helvodb_commands::memory
