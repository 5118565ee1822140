#pragma once
// The records MATCH execution passes between its steps: one match (`MatchResult`), the guard
// rails of one statement (`MatchGuard`), the stores a statement reads under the read locks it
// holds (`MatchStores`), and what every step of one statement shares (`MatchEnv`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "helvodb/collection/column_store.h"
#include "helvodb/core/clock.h"
#include "helvodb/core/error.h"
#include "helvodb/core/guardrails.h"
#include "helvodb/core/json_values.h"
#include "helvodb/core/options.h"
#include "helvodb/graph/concurrent_edge_store.h"
#include "helvodb/helvoql/ast/values.h"
#include "helvodb/storage/mmap_storage.h"
#include "helvodb/storage/payload_storage.h"

namespace helvodb::exec {

using NodeBindings = std::map<std::string, std::uint64_t>;
using EdgeBindings = std::map<std::string, std::uint64_t>;
using EdgePaths = std::map<std::string, std::vector<std::uint64_t>>;

// One match of a MATCH statement.
struct MatchResult {
  std::vector<std::uint64_t> path;  // edge ids in the order they were taken
  std::optional<float> score;       // set when a vector search found the row
  NodeBindings bindings;            // node variable -> node id
  EdgeBindings edge_bindings;       // fixed relationship variable -> edge id
  EdgePaths edge_paths;             // variable-length relationship variable -> edge ids
  JsonObject projected;             // the RETURN projections
  std::uint64_t node_id = 0;        // the node the row describes (where the pattern ended)
  std::uint32_t depth = 0;          // edges on the path
};

// The binding signature: equal for equal binding sets whatever the order of the maps (they are
// ordered), and different whenever a node, edge or path element differs. Parts of a path that no
// variable names do not count.
std::string binding_signature(const NodeBindings& nodes, const EdgeBindings& edges,
                              const EdgePaths& paths);

// A statement's guard rails. The counters are shared by every worker of the statement.
struct MatchGuard {
  std::uint64_t max_cardinality = 100000;
  std::uint64_t timeout_ms = 0;  // 0: no time limit
  std::uint32_t max_depth = 10;
  std::atomic<std::uint64_t> current_depth{0};
  std::atomic<std::uint64_t> cardinality{0};
  std::atomic<std::uint64_t> nodes_visited{0};
  std::atomic<std::uint64_t> edges_traversed{0};
  std::chrono::steady_clock::time_point started_at{};
  MonotonicClock clock = system_monotonic_clock();

  // Limits copied, started now by `clock`.
  static std::unique_ptr<MatchGuard> from_limits(const GuardrailLimits& limits,
                                                 MonotonicClock clock = system_monotonic_clock());
  std::uint64_t elapsed_ms() const;
  // The Timeout violation as HELVO-027 when a time limit is set and has been reached.
  HelvoResult<void> check_deadline() const;
};

// Payloads already read by one statement, so the walk, the projection and the result rows read
// each node from the payload log once. Bounded: past its capacity reads are no longer kept.
class PayloadMemo {
 public:
  static constexpr std::size_t kCapacity = 4096;
  // A payload kept is shared, never copied; null stands for "no payload".
  using Shared = std::shared_ptr<const JsonValue>;
  bool find(std::uint64_t id, Shared& out) const;
  void keep(std::uint64_t id, const Shared& payload);

 private:
  mutable std::mutex lock_;  // the Parallel strategy's two sides share one memo
  std::unordered_map<std::uint64_t, Shared> entries_;
};

// The two stores of a collection, read-locked by the caller (vector store first) for as long as
// the view is used: no step below takes either lock again.
struct MatchStores {
  const VectorStorage* vectors = nullptr;
  const LogPayloadStorage* payloads = nullptr;
  PayloadMemo* memo = nullptr;  // none: every read goes to the store
  // The column-store mirror, viewed after the payload store was locked; its whole rows answer
  // in place of the payload log.
  const CollectionColumns::View* columns = nullptr;
  // Counts the reads the payload log answered (they make the mirror due, as scans do).
  std::atomic<std::uint64_t>* log_reads = nullptr;

  // A read error counts as no payload.
  std::optional<JsonValue> payload(std::uint64_t id) const;
  // The same without a copy: null for no payload.
  std::shared_ptr<const JsonValue> shared_payload(std::uint64_t id) const;
};

// What every step of one statement shares.
struct MatchEnv {
  const helvoql::QueryParameters* params = nullptr;
  MatchStores stores;
  const ConcurrentEdgeStore* edges = nullptr;
  // The store's outgoing adjacency as one contiguous image, when no change has come since it was
  // built (none: every step reads the shards).
  const CsrSnapshot* csr = nullptr;
  DistanceMetric metric = DistanceMetric::Cosine;
};

inline bool higher_is_closer(DistanceMetric metric) {
  return metric != DistanceMetric::Euclidean && metric != DistanceMetric::Hamming;
}

}  // namespace helvodb::exec
