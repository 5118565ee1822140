#pragma once
// A node of the causal DAG: a run of consecutive operations of one peer in which every op but the
// first depends only on its predecessor. The first op depends on `deps`. Nodes are shared by
// reference (AppDagNodeRef) and copied before they are changed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vimo/core/ids.h"
#include "vimo/core/version.h"

namespace vimo {

// The shape of a node version's table: the table made by inserting `peers`, in this order, into
// an empty VersionMap, whose iteration visits peers[order[0]], peers[order[1]], ... Which peers a
// table holds and the order they were first inserted in decide its buckets and its iteration
// order (a value's later changes do not), and callers of a version iterate it: the order it
// hands them out in decides which lookups a walk makes first. The shapes form a tree from the
// empty one, each shape keeping the shapes one peer longer, so a version's shape is found by
// its peers alone and its iteration order is computed once per shape.
struct VvLayout {
  std::vector<PeerID> peers;
  std::vector<std::uint32_t> order;
  // Appended one at a time by with(): the shapes one peer longer.
  mutable std::vector<std::pair<PeerID, std::shared_ptr<const VvLayout>>> longer;
  // The shape of a node whose one dep has this shape (every end above 0) and `peer`, as found.
  // Weak: shapes of one peer set map to each other, and the tree above owns them all.
  mutable std::vector<std::pair<PeerID, std::weak_ptr<const VvLayout>>> after_dep;
  // The shape of an empty table after inserting this shape's peers in its iteration order, as
  // found (weak for the same reason): a merge node's version starts as a copy of its first dep's.
  mutable std::weak_ptr<const VvLayout> reinserted;

  static std::shared_ptr<const VvLayout> empty();
  // The shape after inserting `peer`, which this one lacks.
  const std::shared_ptr<const VvLayout>& with(PeerID peer) const;
  // The index of `peer` in `peers`, or -1.
  std::ptrdiff_t index_of(PeerID peer) const;
};

// A flat version's ends, by index into its shape's peers. A merge into a freshly loaded document
// gives every node of its history one, and most name a handful of peers: those are held in
// place rather than in an allocation of their own.
class FlatEnds {
 public:
  static constexpr std::size_t kInPlace = 10;

  FlatEnds() = default;
  FlatEnds(const std::vector<Counter>& ends);  // NOLINT: the ends as computed, in place
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Counter* begin() const { return size_ <= kInPlace ? in_place_.data() : spilled_.data(); }
  const Counter* end() const { return begin() + size_; }
  Counter* begin() { return size_ <= kInPlace ? in_place_.data() : spilled_.data(); }
  Counter* end() { return begin() + size_; }
  Counter operator[](std::size_t i) const { return begin()[i]; }
  Counter& operator[](std::size_t i) { return begin()[i]; }
  void push_back(Counter end);

 private:
  std::uint32_t size_ = 0;
  std::array<Counter, kInPlace> in_place_{};
  std::vector<Counter> spilled_;  // all of them, once there are more than kInPlace
};

// A node's version without a table of its own: per peer of its shape, the end.
struct FlatVv {
  std::shared_ptr<const VvLayout> layout;
  FlatEnds ends;  // by index into layout->peers

  Counter get(PeerID peer) const;
  bool includes_id(const ID& id) const { return id.counter < get(id.peer); }
  // Sets the peer's end, adding the peer to the shape when it lacks it (VersionVector::insert).
  void insert(PeerID peer, Counter end);
  // The table the version stands for, built as its shape was, so that it iterates the same way.
  ImVersionVector table() const;
};

// The fields every lookup and walk reads come first, next to the count of the handle that holds
// the node: a lookup reads the run's span and a walk its deps, in the cache line the handle's
// copy touches, rather than in lines on both sides of the versions.
struct AppDagNode {
  PeerID peer = 0;
  Counter cnt = 0;
  Lamport lamport = 0;
  std::size_t len = 0;
  // Another node depends on the run's last op.
  bool has_succ = false;
  Frontiers deps;
  // Everything `deps` includes, filled on first use by the DAG walks. The DAG is used under the
  // op log's lock, so one thread at a time fills it.
  mutable std::optional<ImVersionVector> vv;
  // The same without a table, computed for every node a version's computation passes through
  // (only the versions asked for get `vv`); set wherever `vv` is, unless the history is shallow.
  mutable std::optional<FlatVv> flat;

  ID id_start() const { return {peer, cnt}; }
  ID id_last() const { return {peer, ctr_last()}; }
  Counter ctr_end() const { return cnt + static_cast<Counter>(len); }
  Counter ctr_last() const { return ctr_end() - 1; }
  Lamport lamport_last() const { return lamport + static_cast<Lamport>(len) - 1; }
  bool contains(const ID& id) const {
    return id.peer == peer && id.counter >= cnt && id.counter < ctr_end();
  }

  // The ops [a, b) as a node of their own; a later piece depends only on the op before it.
  AppDagNode slice(std::size_t a, std::size_t b) const;

  // Whether `b` continues run `a` (both built from consecutive changes of one peer): `a` has no
  // successor, counters and lamports continue, and `b` depends only on one op of its peer. That op
  // must be a's last; anything else is an internal fault.
  static bool can_merge(const AppDagNode& a, const AppDagNode& b);
};

using AppDagNodeRef = std::shared_ptr<const AppDagNode>;

// Appends `node`, or grows the last node of `nodes` by it when can_merge holds.
void push_dag_node(std::vector<AppDagNode>& nodes, AppDagNode node);
// Joins `nodes` in place as push_dag_node would, one after another, into an empty list.
void join_dag_nodes(std::vector<AppDagNode>& nodes);

}  // namespace vimo
