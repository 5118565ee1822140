#pragma once
// The records MATCH execution passes between its steps: one match (`MatchResult`), the guard
// rails of one statement (`MatchGuard`), the stores a statement reads under the read locks it
// holds (`MatchStores`), and what every step of one statement shares (`MatchEnv`).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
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

// The variable names of one kind (node, relationship, path) a statement binds, in ascending
// byte order; a variable's slot is its place here. Made once per statement and shared by every
// binding set of it, so a walk binds by slot and a row's set copies as a few words.
class BindingNames {
 public:
  explicit BindingNames(std::vector<std::string> names);
  // The table of `names` (sorted and made unique here).
  static std::shared_ptr<const BindingNames> of(std::vector<std::string> names);
  std::size_t size() const { return names_.size(); }
  const std::string& name(std::size_t slot) const { return names_[slot]; }
  std::optional<std::size_t> slot(std::string_view name) const;

 private:
  std::vector<std::string> names_;
};

// Variable -> value as one slot per variable of a statement's `BindingNames`, in the table's
// (ascending byte) order; a set of a handful of variables is held inline, so copying a row's set
// allocates nothing. Read and written by slot on the walk's paths, by name elsewhere: a name the
// table lacks gets a table of its own for this set (sets built by hand).
template <class V>
class SlotBindings {
 public:
  using Names = std::shared_ptr<const BindingNames>;
  using Entry = std::pair<const std::string&, const V&>;

  class const_iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    struct Arrow {
      Entry entry;
      const Entry* operator->() const { return &entry; }
    };
    const_iterator() = default;
    const_iterator(const SlotBindings* set, std::size_t slot) : set_(set), slot_(slot) { skip(); }
    Entry operator*() const { return {set_->names_->name(slot_), set_->cell(slot_).value}; }
    Arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++slot_;
      skip();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return slot_ == other.slot_; }
    std::size_t slot() const { return slot_; }

   private:
    void skip() {
      while (slot_ < set_->slots_ && !set_->cell(slot_).bound) ++slot_;
    }
    const SlotBindings* set_ = nullptr;
    std::size_t slot_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Entry;

  SlotBindings() = default;
  // Every variable of `names` unbound.
  explicit SlotBindings(Names names) { reset(std::move(names)); }

  // --- by slot
  const Names& names() const { return names_; }
  std::size_t slot_count() const { return slots_; }
  bool bound(std::size_t slot) const { return cell(slot).bound; }
  const V& value(std::size_t slot) const { return cell(slot).value; }
  V& value(std::size_t slot) { return cell(slot).value; }
  void bind(std::size_t slot, V value) {
    Cell& c = cell(slot);
    c.value = std::move(value);
    if (!c.bound) {
      c.bound = true;
      ++bound_;
    }
  }
  void unbind(std::size_t slot) {
    Cell& c = cell(slot);
    if (!c.bound) return;
    c.bound = false;
    --bound_;
  }
  // f(slot, value) for each bound variable, in slot order.
  template <class F>
  void for_each_bound(F&& f) const {
    for (std::size_t s = 0; s < slots_; ++s) {
      const Cell& c = cell(s);
      if (c.bound) f(s, c.value);
    }
  }
  // The slot of `name` in this set's table, or nothing.
  std::optional<std::size_t> slot_of(std::string_view name) const {
    return names_ ? names_->slot(name) : std::nullopt;
  }

  // --- by name
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, slots_}; }
  std::size_t size() const { return bound_; }
  bool empty() const { return bound_ == 0; }
  void clear() {
    for (std::size_t s = 0; s < slots_; ++s) unbind(s);
  }
  const_iterator find(std::string_view key) const {
    const auto s = slot_of(key);
    return s && cell(*s).bound ? const_iterator(this, *s) : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  const V& at(std::string_view key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("unbound variable");
    return cell(it.slot()).value;
  }
  // Binds when the variable is unbound; answers where it is and whether it was bound here.
  std::pair<const_iterator, bool> emplace(std::string_view key, V value) {
    const std::size_t s = slot_or_add(key);
    if (cell(s).bound) return {const_iterator(this, s), false};
    bind(s, std::move(value));
    return {const_iterator(this, s), true};
  }
  std::pair<const_iterator, bool> insert_or_assign(std::string_view key, V value) {
    const std::size_t s = slot_or_add(key);
    const bool fresh = !cell(s).bound;
    bind(s, std::move(value));
    return {const_iterator(this, s), fresh};
  }
  V& operator[](std::string_view key) {
    const std::size_t s = slot_or_add(key);
    if (!cell(s).bound) bind(s, V{});
    return cell(s).value;
  }
  std::size_t erase(std::string_view key) {
    const auto it = find(key);
    if (it == end()) return 0;
    unbind(it.slot());
    return 1;
  }
  // Equal when they bind the same variables to the same values, whatever their tables.
  bool operator==(const SlotBindings& other) const {
    if (bound_ != other.bound_) return false;
    for (auto a = begin(), b = other.begin(); a != end(); ++a, ++b) {
      if ((*a).first != (*b).first || !((*a).second == (*b).second)) return false;
    }
    return true;
  }

 private:
  struct Cell {
    V value{};
    bool bound = false;
  };
  // Ids inline; paths (vectors, rarely bound) on the heap, so a row stays small to move.
  static constexpr std::size_t kInline = std::is_trivially_copyable_v<V> ? 6 : 0;

  const Cell& cell(std::size_t s) const { return s < kInline ? inline_[s] : more_[s - kInline]; }
  Cell& cell(std::size_t s) { return s < kInline ? inline_[s] : more_[s - kInline]; }

  void reset(Names names) {
    names_ = std::move(names);
    slots_ = names_ ? static_cast<std::uint32_t>(names_->size()) : 0;
    bound_ = 0;
    inline_ = {};
    more_.assign(slots_ > kInline ? slots_ - kInline : 0, Cell{});
  }

  std::size_t slot_or_add(std::string_view key) {
    if (const auto s = slot_of(key)) return *s;
    std::vector<std::string> grown;
    if (names_) {
      for (std::size_t s = 0; s < names_->size(); ++s) grown.push_back(names_->name(s));
    }
    grown.emplace_back(key);
    SlotBindings moved(BindingNames::of(std::move(grown)));
    for (std::size_t s = 0; s < slots_; ++s) {
      Cell& c = cell(s);
      if (c.bound) moved.bind(*moved.slot_of(names_->name(s)), std::move(c.value));
    }
    *this = std::move(moved);
    return *slot_of(key);
  }

  Names names_;
  std::uint32_t slots_ = 0;
  std::uint32_t bound_ = 0;
  std::array<Cell, kInline> inline_{};
  std::vector<Cell> more_;
};

using NodeBindings = SlotBindings<std::uint64_t>;
using EdgeBindings = SlotBindings<std::uint64_t>;
using EdgePaths = SlotBindings<std::vector<std::uint64_t>>;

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
  // The codes of a table's variables, found once for each table a set brings (a statement's
  // sets share their tables, so a row costs no name compares).
  struct TableCodes {
    std::shared_ptr<const BindingNames> names;
    std::vector<std::uint64_t> codes;  // by slot
  };
  const std::vector<std::uint64_t>& codes_of(TableCodes& known, char kind,
                                             const std::shared_ptr<const BindingNames>& names);
  void grow();
  TableCodes node_codes_;
  TableCodes edge_codes_;
  TableCodes path_codes_;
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
