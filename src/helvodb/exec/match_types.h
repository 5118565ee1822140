#pragma once
// The records MATCH execution passes between its steps: one match (`MatchResult`), the guard
// rails of one statement (`MatchGuard`), the stores a statement reads under the read locks it
// holds (`MatchStores`), and what every step of one statement shares (`MatchEnv`).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

namespace helvodb {
class PayloadReader;
}  // namespace helvodb

namespace helvodb::exec {

// Variable -> value, in ascending byte order of the variable, as one contiguous vector: a
// statement binds a handful of variables, and a walk binds and unbinds them on every edge, so
// a binding set copies with one allocation and rebinding reuses the vector's room.
template <class V>
class FlatBindings {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  iterator find(std::string_view key) {
    const auto it = lower(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  const_iterator find(std::string_view key) const {
    const auto it = const_cast<FlatBindings*>(this)->lower(key);
    return it != entries_.end() && it->first == key ? const_iterator(it) : entries_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  const V& at(std::string_view key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("unbound variable");
    return it->second;
  }
  // Inserts when the variable is unbound; answers where it is and whether it was inserted.
  std::pair<iterator, bool> emplace(std::string_view key, V value) {
    const auto it = lower(key);
    if (it != entries_.end() && it->first == key) return {it, false};
    return {entries_.emplace(it, std::string(key), std::move(value)), true};
  }
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V value) {
    auto [it, inserted] = emplace(key, V{});
    it->second = std::move(value);
    return {it, inserted};
  }
  V& operator[](std::string_view key) { return emplace(key, V{}).first->second; }
  std::size_t erase(std::string_view key) {
    const auto it = find(key);
    if (it == entries_.end()) return 0;
    entries_.erase(it);
    return 1;
  }
  bool operator==(const FlatBindings&) const = default;

 private:
  iterator lower(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, std::string_view k) { return e.first < k; });
  }
  std::vector<value_type> entries_;
};

using NodeBindings = FlatBindings<std::uint64_t>;
using EdgeBindings = FlatBindings<std::uint64_t>;
using EdgePaths = FlatBindings<std::vector<std::uint64_t>>;

// One match of a MATCH statement. Its RETURN projections are made when the row is answered,
// so a row that ORDER BY or LIMIT drops is never projected.
struct MatchResult {
  std::optional<float> score;         // set when a vector search found the row
  NodeBindings bindings;              // node variable -> node id
  EdgeBindings edge_bindings;         // fixed relationship variable -> edge id
  EdgePaths edge_paths;               // variable-length relationship variable -> edge ids
  std::uint64_t node_id = 0;          // the node the row describes (where the pattern ended)
  std::uint32_t depth = 0;            // edges on the path
  bool similarity_projected = false;  // RETURN similarity() answers the row's score
};

// The binding sets one pattern's walks have produced, so each is answered once: each set is
// kept as the ids it binds (every variable named by its place in a small table), hashed.
// Equal for equal sets exactly as `binding_signature` is.
class BindingSetSeen {
 public:
  // True when the set had not been seen (it is kept).
  bool insert(const NodeBindings& nodes, const EdgeBindings& edges, const EdgePaths& paths);

 private:
  std::uint64_t alias_code(char kind, const std::string& alias);
  void grow();
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = UINT32_MAX;  // UINT32_MAX: empty
  };
  std::vector<std::string> aliases_;
  std::vector<std::uint64_t> arena_;  // every kept set's words, back to back
  std::vector<std::uint64_t> key_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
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
  // Entries kept, read without the lock: a statement whose walk read no payload finds none
  // without locking for each row.
  std::atomic<std::size_t> kept_{0};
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
  // The mirror's reader under that view (its columns found once for the statement); none:
  // each read finds them again.
  const PayloadReader* reader = nullptr;
  // Counts the reads the payload log answered (they make the mirror due, as scans do).
  std::atomic<std::uint64_t>* log_reads = nullptr;

  // A read error counts as no payload.
  std::optional<JsonValue> payload(std::uint64_t id) const;
  // Whether `id` has a payload, without reading it (the memo's answer, else the log's map).
  bool has_payload(std::uint64_t id) const;
  // The same without a copy: null for no payload.
  std::shared_ptr<const JsonValue> shared_payload(std::uint64_t id) const;
  // The column-store mirror's whole row, else the payload log's (counted); not memoised.
  std::optional<JsonValue> read_payload(std::uint64_t id) const;
  // read_payload into `out`, whose object lends its room to a payload the mirror rebuilds.
  void read_payload_into(std::uint64_t id, std::optional<JsonValue>& out) const;
  // For one use: the memo's when it holds the node (in `shared`), else read into `owned` and
  // not kept; null for no payload. `owned` lends its room to the read, so one holder reused
  // over many rows reads them without allocating.
  const JsonValue* payload_once(std::uint64_t id, std::shared_ptr<const JsonValue>& shared,
                                std::optional<JsonValue>& owned) const;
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
