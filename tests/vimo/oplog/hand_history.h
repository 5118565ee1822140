#pragma once
// Histories built by hand for the op log tests: changes of one list-insert op of any length.

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vimo/core/change.h"
#include "vimo/core/container_idx.h"
#include "vimo/core/dag_node.h"
#include "vimo/core/op.h"
#include "vimo/oplog/app_dag.h"

namespace vimo::testing {

inline constexpr PeerID A = 1, B = 2, C = 3, D = 4, E = 5;

inline ContainerIdx list_container() {
  return ContainerIdx::from_index_and_type(0, ContainerType::list());
}

inline Change make_change(PeerID peer, Counter counter, std::size_t len, Lamport lamport,
                          Frontiers deps) {
  Change c;
  c.id = {peer, counter};
  c.lamport = lamport;
  c.deps = std::move(deps);
  c.ops.push_back(Op{list_op::Insert{SliceRange::placeholder(static_cast<std::uint32_t>(len)), 0},
                     counter, list_container()});
  return c;
}

inline VersionVector vv(std::initializer_list<std::pair<const PeerID, Counter>> entries) {
  return VersionVector(VersionMap(entries));
}

inline Frontiers ids(std::initializer_list<ID> list) {
  return Frontiers::from_ids(std::vector<ID>(list));
}

// Appends changes to a DAG: each continues its peer, with the lamport its deps and its peer's
// previous op give (or the one asked for).
class HandHistory {
 public:
  explicit HandHistory(AppDag& dag) : dag_(&dag) {}

  Change add(PeerID peer, std::size_t len, Frontiers deps,
             std::optional<Lamport> lamport = std::nullopt) {
    Lamport next = dag_->frontiers_to_next_lamport(deps).value();
    next = std::max(next, lamport_end_[peer]);
    Change c = make_change(peer, dag_->vv().get(peer), len, lamport.value_or(next), deps);
    lamport_end_[peer] = c.lamport + static_cast<Lamport>(len);
    dag_->insert_change(c, false);
    return c;
  }

 private:
  AppDag* dag_;
  std::map<PeerID, Lamport> lamport_end_;
};

// "peer:cnt+len@lamport deps has_succ" for comparing nodes.
inline std::string describe(const AppDagNode& n) {
  return std::to_string(n.peer) + ":" + std::to_string(n.cnt) + "+" + std::to_string(n.len) + "@" +
         std::to_string(n.lamport) + " " + n.deps.debug_string() + (n.has_succ ? " succ" : "");
}

inline std::vector<std::string> describe(const DagNodeMap& nodes) {
  std::vector<std::string> out;
  for (const auto& [key, node] : nodes) out.push_back(describe(*node));
  return out;
}

// A stored history as the change store would hand it out: the nodes of each block.
struct FakeBlocks {
  std::map<ID, std::vector<AppDagNode>> blocks;  // by first ID
  int loads = 0;

  void add_block(std::vector<Change> changes) {
    std::vector<AppDagNode> nodes;
    for (const Change& c : changes) {
      AppDagNode n;
      n.deps = c.deps;
      n.peer = c.id.peer;
      n.len = c.atom_len();
      n.cnt = c.id.counter;
      n.lamport = c.lamport;
      push_dag_node(nodes, std::move(n));
    }
    blocks[changes.front().id] = std::move(nodes);
  }
  DagNodeSource source() {
    return [this](const ID& id) -> std::vector<AppDagNode> {
      auto it = blocks.upper_bound(id);
      if (it == blocks.begin()) return {};
      --it;
      if (it->first.peer != id.peer || id.counter >= it->second.back().ctr_end()) return {};
      ++loads;
      return it->second;
    };
  }
};

// `changes` (a causal order) stored as blocks of one to four changes of a peer each, cut as
// `cut` draws, behind a DAG that loads them as its lookups go, set to the whole history's
// version and frontiers. The same draws cut the same blocks.
inline std::unique_ptr<AppDag> stored_dag(FakeBlocks& blocks, const std::vector<Change>& changes,
                                          std::mt19937 cut) {
  AppDag eager;
  std::map<PeerID, std::vector<Change>> by_peer;
  for (const Change& c : changes) {
    eager.insert_change(c, false);
    by_peer[c.id.peer].push_back(c);
  }
  for (auto& [peer, list] : by_peer) {
    for (std::size_t i = 0; i < list.size();) {
      const std::size_t n = std::min<std::size_t>(list.size() - i, 1 + cut() % 4);
      blocks.add_block({list.begin() + static_cast<std::ptrdiff_t>(i),
                        list.begin() + static_cast<std::ptrdiff_t>(i + n)});
      i += n;
    }
  }
  auto dag = std::make_unique<AppDag>(blocks.source());
  dag->set_from_store(eager.vv(), eager.frontiers());
  return dag;
}

}  // namespace vimo::testing
