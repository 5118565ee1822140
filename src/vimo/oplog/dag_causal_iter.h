#pragma once
// Walks the DAG nodes between a start version and a target in causal order: a node's stretch
// comes only after every stretch it depends on inside the target, each peer's stretches come in
// counter order, and ties between ready stretches are broken by peer and counter, so every
// replica holding the same history walks it in the same order.

#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vimo/core/dag_node.h"
#include "vimo/core/ids.h"
#include "vimo/core/version.h"
#include "vimo/oplog/app_dag.h"

namespace vimo {

class DagCausalIter {
 public:
  // `target`: per peer, the counters to visit (forward spans).
  DagCausalIter(AppDag& dag, Frontiers start, SpanMap target);

  struct Item {
    AppDagNodeRef node;
    std::size_t from = 0;  // the stretch [from, to) of the node's ops
    std::size_t to = 0;
  };
  std::optional<Item> next();

  // The last ID handed out (the start frontiers before the first).
  const Frontiers& frontier() const { return frontier_; }

 private:
  AppDag* dag_;
  Frontiers frontier_;
  std::vector<ID> stack_;
  SpanMap target_;
  std::unordered_map<ID, std::size_t> out_degrees_;
  std::map<ID, std::vector<ID>> succ_;
};

}  // namespace vimo
