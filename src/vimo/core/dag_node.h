#pragma once
// A node of the causal DAG: a run of consecutive operations of one peer in which every op but the
// first depends only on its predecessor. The first op depends on `deps`. Nodes are shared by
// reference (AppDagNodeRef) and copied before they are changed.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "vimo/core/ids.h"
#include "vimo/core/version.h"

namespace vimo {

struct AppDagNode {
  Frontiers deps;
  PeerID peer = 0;
  // Everything `deps` includes, filled on first use by the DAG walks. The DAG is used under the
  // op log's lock, so one thread at a time fills it.
  mutable std::optional<ImVersionVector> vv;
  std::size_t len = 0;
  Counter cnt = 0;
  Lamport lamport = 0;
  // Another node depends on the run's last op.
  bool has_succ = false;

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

}  // namespace vimo
