#include "vimo/core/dag_node.h"

#include <string>

#include "vimo/core/fault.h"

namespace vimo {

AppDagNode AppDagNode::slice(std::size_t a, std::size_t b) const {
  check_invariant(a < b && b <= len, "a < b && b <= self.len");
  AppDagNode out;
  out.deps = a == 0 ? deps : Frontiers(ID{peer, cnt + static_cast<Counter>(a) - 1});
  out.peer = peer;
  if (vv) {
    ImVersionVector copy = *vv;
    copy.insert(peer, cnt + static_cast<Counter>(a));
    out.vv = std::move(copy);
  }
  out.len = b - a;
  out.cnt = cnt + static_cast<Counter>(a);
  out.lamport = lamport + static_cast<Lamport>(a);
  out.has_succ = b == len ? has_succ : true;
  return out;
}

bool AppDagNode::can_merge(const AppDagNode& a, const AppDagNode& b) {
  if (a.has_succ || a.peer != b.peer || a.ctr_end() != b.cnt ||
      a.lamport + static_cast<Lamport>(a.len) != b.lamport) {
    return false;
  }
  std::optional<ID> dep = b.deps.as_single();
  if (!dep || dep->peer != b.peer) return false;
  if (dep->counter != a.ctr_last()) {
    internal_fault("assertion `left == right` failed\n  left: " + std::to_string(dep->counter) +
                   "\n right: " + std::to_string(a.ctr_last()));
  }
  return true;
}

void push_dag_node(std::vector<AppDagNode>& nodes, AppDagNode node) {
  if (!nodes.empty() && AppDagNode::can_merge(nodes.back(), node)) {
    nodes.back().len += node.len;
    nodes.back().has_succ = node.has_succ;
    return;
  }
  nodes.push_back(std::move(node));
}

}  // namespace vimo
