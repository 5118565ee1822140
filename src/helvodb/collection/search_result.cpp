#include "helvodb/collection/search_result.h"

#include <chrono>

namespace helvodb {

bool payload_expired(const JsonValue& payload, std::uint64_t now_seconds) {
  const JsonValue* at = payload.find("_helvo_expires_at");
  if (at == nullptr || at->type() != JsonValue::Type::unsigned_integer) return false;
  return at->as_unsigned() <= now_seconds;
}

std::optional<SearchResult> materialize_hit(std::uint64_t id, float score,
                                            std::uint64_t now_seconds, const VectorStorage& vectors,
                                            const PayloadStorage& payloads) {
  auto vector = vectors.retrieve(id);
  if (!vector || !*vector) return std::nullopt;
  std::optional<JsonValue> payload;
  if (auto p = payloads.retrieve(id); p) payload = std::move(*p);
  if (payload && payload_expired(*payload, now_seconds)) return std::nullopt;
  SearchResult r;
  r.point.id = id;
  r.point.vector = std::move(**vector);
  r.point.payload = std::move(payload);
  r.score = score;
  return r;
}

std::vector<SearchResult> materialize_all_hits(std::span<const ScoredPoint> hits,
                                               const VectorStorage& vectors,
                                               const PayloadStorage& payloads) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::uint64_t now = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (const ScoredPoint& h : hits) {
    if (auto r = materialize_hit(h.id, h.score, now, vectors, payloads))
      out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace helvodb
