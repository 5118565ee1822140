#pragma once
// Procedures: a name and ordered steps with an embedding and a confidence, one point of
// "_procedural_memory" each (kind 2). Everything known about a procedure lives in its payload:
//   "name", "steps", "confidence" (f32 widened; null when not finite), "usage_count",
//   "created_at", "last_used_at", "success_count", "failure_count", and "_helvo_expires_at"
//   only when a stored payload carried it.
// Reinforcement reads the payload, asks the rule for the new confidence and writes the point
// back. Learning, reinforcing and deleting one procedure take that procedure's lock (one of a
// fixed set of stripes), so two reinforcements at once never lose an update; deserialize and a
// snapshot restore take all of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/agent/memory_collection.h"
#include "helvodb/agent/memory_export.h"

namespace helvodb::agent {

struct Procedure {
  std::uint64_t id = 0;
  std::string name;
  std::vector<std::string> steps;
  float confidence = 0.0f;
  float score = 0.0f;  // the search score for recall, 0 for listing
};

struct ReinforcementContext {
  float success_rate = 0.5f;
  std::map<std::string, double> metrics;
  std::uint64_t usage_count = 0;
  std::int64_t last_used_at = 0;
  std::int64_t created_at = 0;
  std::uint64_t now = 0;
};

class ReinforcementStrategy {
 public:
  virtual ~ReinforcementStrategy() = default;
  virtual float update_confidence(float current, bool success,
                                  const ReinforcementContext& context) const = 0;
  virtual std::string name() const = 0;
};

// current + 0.1 on success, current - 0.05 on failure, in f32, clamped to [0, 1]; NaN stays NaN.
class FixedRate final : public ReinforcementStrategy {
 public:
  FixedRate(float success_delta = 0.1f, float failure_delta = 0.05f)
      : success_delta_(success_delta), failure_delta_(failure_delta) {}
  float update_confidence(float current, bool success,
                          const ReinforcementContext& context) const override;
  std::string name() const override { return "FixedRate"; }

 private:
  float success_delta_;
  float failure_delta_;
};

// A procedure read from a point: its payload needs a string "name" and a numeric "confidence".
std::optional<Procedure> read_procedure(const Point& point, float score);

class ProceduralMemory {
 public:
  static MemoryResult<std::unique_ptr<ProceduralMemory>> open(std::shared_ptr<Database> database,
                                                              std::size_t dimension,
                                                              std::shared_ptr<MemoryTtl> ttl);

  // Without an embedding the vector is all zeros. Replaces a procedure of the same id whole.
  MemoryResult<void> learn(std::uint64_t id, std::string_view name,
                           const std::vector<std::string>& steps,
                           std::optional<std::span<const float>> embedding, float confidence);
  // Nearest procedures with confidence >= min_confidence, in search order.
  MemoryResult<std::vector<Procedure>> recall(std::span<const float> embedding, std::size_t top_k,
                                              float min_confidence);
  // NotFound "Procedure {id}" without a live point; Collection "Missing payload" without payload.
  MemoryResult<void> reinforce(std::uint64_t id, bool success);
  // Every live procedure of the id set, in the set's order.
  MemoryResult<std::vector<Procedure>> list_all();
  MemoryResult<void> remove(std::uint64_t id);
  MemoryResult<std::string> serialize() const;
  MemoryResult<void> deserialize(std::string_view bytes);

  std::size_t dimension() const { return core_.dimension; }
  const MemoryCore& core() const { return core_; }
  IdSet& ids() { return ids_; }
  const ReinforcementStrategy& rule() const { return *rule_; }
  // The lock of one procedure's read-modify-write.
  std::mutex& procedure_lock(std::uint64_t id) const;
  // Every procedure's lock, taken in stripe order: a whole-memory replacement holds them so that
  // no learn or reinforcement that read the old content writes it back after the import.
  std::vector<std::unique_lock<std::mutex>> lock_every_procedure() const;

 private:
  static constexpr std::size_t kStripes = 64;
  explicit ProceduralMemory(MemoryCore core) : core_(std::move(core)) {}

  MemoryCore core_;
  IdSet ids_;
  std::shared_ptr<const ReinforcementStrategy> rule_ = std::make_shared<FixedRate>();
  mutable std::array<std::mutex, kStripes> stripes_;
};

}  // namespace helvodb::agent
