#pragma once
// Facts: a text with a caller-chosen id and an embedding, one point of "_semantic_memory" each
// (kind 0). The payload is {"content": text}, plus "_helvo_expires_at" when the fact was stored
// with a time to live; keys beginning with "_helvo_" belong to the memory and survive a store
// that replaces the fact.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/agent/memory_collection.h"
#include "helvodb/agent/memory_export.h"

namespace helvodb::agent {

struct Fact {
  std::uint64_t id = 0;
  float score = 0.0f;
  std::string content;  // empty when the payload holds no string "content"
};

class SemanticMemory {
 public:
  static MemoryResult<std::unique_ptr<SemanticMemory>> open(std::shared_ptr<Database> database,
                                                            std::size_t dimension,
                                                            std::shared_ptr<MemoryTtl> ttl);

  // The fact without an expiry time; an expiry it already had stays (payload and registry).
  MemoryResult<void> store(std::uint64_t id, std::string_view content,
                           std::span<const float> embedding);
  // A TTL of 0 deletes the fact instead (after the dimension check); otherwise the fact carries
  // "_helvo_expires_at" = now + ttl and the registry gets the entry.
  MemoryResult<void> store_with_ttl(std::uint64_t id, std::string_view content,
                                    std::span<const float> embedding, std::uint64_t ttl_seconds);
  // The common store body: dimension check, lookup, payload with the stored "_helvo_" keys
  // carried over, `expires` written when given, upsert, id recorded.
  MemoryResult<void> store_path(std::uint64_t id, std::string_view content,
                                std::span<const float> embedding,
                                std::optional<std::uint64_t> expires);
  MemoryResult<std::vector<Fact>> query(std::span<const float> embedding, std::size_t top_k);
  MemoryResult<void> remove(std::uint64_t id);
  MemoryResult<std::string> serialize() const;
  MemoryResult<void> deserialize(std::string_view bytes);

  std::size_t dimension() const { return core_.dimension; }
  const MemoryCore& core() const { return core_; }
  IdSet& ids() { return ids_; }
  const IdSet& ids() const { return ids_; }

 private:
  explicit SemanticMemory(MemoryCore core) : core_(std::move(core)) {}

  MemoryCore core_;
  IdSet ids_;
};

}  // namespace helvodb::agent
