/*
 * Stores the version vectors of dag nodes as flat arrays of counters and cuts or joins the nodes
 * themselves. The peers behind an array sit in a layout that vectors share: adding a peer moves a
 * vector on to the next longer layout, which is built once and then found again. Joining extends a
 * node only with the one that directly continues it, so lists must come in run order.
 */
#include "vimo/core/dag_node.h"

#include <algorithm>
#include <string>

#include "vimo/core/fault.h"

namespace vimo {

std::shared_ptr<const VvLayout> VvLayout::empty() { return std::make_shared<const VvLayout>(); }

// Although const, this may append to `longer`. The returned reference points into that list, so
// copy it before another peer is added to the same layout.
const std::shared_ptr<const VvLayout>& VvLayout::with(PeerID peer) const {
  for (const auto& [next, layout] : longer) {
    if (next == peer) return layout;
  }
  auto out = std::make_shared<VvLayout>();
  out->peers = peers;
  out->peers.push_back(peer);
  VersionMap table;
  for (const PeerID p : out->peers) table.try_emplace(p, 0);
  out->order.reserve(table.size());
  // `order` lists positions in `peers` in the iteration order of a VersionMap: if peers are 9, 4
  // and the map yields 4 first, it is 1, 0.
  for (const auto& entry : table) {
    out->order.push_back(static_cast<std::uint32_t>(std::ranges::find(out->peers, entry.first) -
                                                    out->peers.begin()));
  }
  longer.emplace_back(peer, std::move(out));
  return longer.back().second;
}

std::ptrdiff_t VvLayout::index_of(PeerID peer) const {
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (peers[i] == peer) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

FlatEnds::FlatEnds(const std::vector<Counter>& ends) {
  if (ends.size() > kInPlace) {
    spilled_ = ends;
    size_ = static_cast<std::uint32_t>(ends.size());
    return;
  }
  std::ranges::copy(ends, in_place_.begin());
  size_ = static_cast<std::uint32_t>(ends.size());
}

void FlatEnds::push_back(Counter end) {
  if (size_ < kInPlace) {
    in_place_[size_++] = end;
    return;
  }
  // The push that finds the in-place array full first copies it over, so that spilled_ holds every
  // end from index 0.
  if (size_ == kInPlace) spilled_.assign(in_place_.begin(), in_place_.end());
  spilled_.push_back(end);
  ++size_;
}

Counter FlatVv::get(PeerID peer) const {
  const std::ptrdiff_t i = layout->index_of(peer);
  // A peer not in the layout reads as 0, the same as a stored end of 0.
  return i < 0 ? 0 : ends[static_cast<std::size_t>(i)];
}

void FlatVv::insert(PeerID peer, Counter end) {
  const std::ptrdiff_t i = layout->index_of(peer);
  if (i >= 0) {
    ends[static_cast<std::size_t>(i)] = end;
    return;
  }
  // ends[i] belongs to layout->peers[i], so layout and ends must grow together.
  layout = layout->with(peer);
  ends.push_back(end);
}

ImVersionVector FlatVv::table() const {
  VersionMap table;
  for (std::size_t i = 0; i < ends.size(); ++i) table.try_emplace(layout->peers[i], ends[i]);
  return ImVersionVector::from_vv(VersionVector(std::move(table)));
}

AppDagNode AppDagNode::slice(std::size_t a, std::size_t b) const {
  check_invariant(a < b && b <= len, "a < b && b <= self.len");
  AppDagNode out;
  out.deps = a == 0 ? deps : Frontiers(ID{peer, cnt + static_cast<Counter>(a) - 1});
  out.peer = peer;
  if (vv) {
    ImVersionVector copy = *vv;
    // The vectors describe the version just before the first atom: slice(2, 5) of a node at cnt 10
    // sets its own peer's end to 12.
    copy.insert(peer, cnt + static_cast<Counter>(a));
    out.vv = std::move(copy);
  }
  if (flat) {
    FlatVv copy = *flat;
    copy.insert(peer, cnt + static_cast<Counter>(a));
    out.flat = std::move(copy);
  }
  out.len = b - a;
  out.cnt = cnt + static_cast<Counter>(a);
  out.lamport = lamport + static_cast<Lamport>(a);
  // A cut before the end is followed by the rest of the node, so it has a successor.
  out.has_succ = b == len ? has_succ : true;
  return out;
}

bool AppDagNode::can_merge(const AppDagNode& a, const AppDagNode& b) {
  // If `a` has cnt 0, lamport 7 and len 5, `b` must start at counter 5 and lamport 12.
  if (a.has_succ || a.peer != b.peer || a.ctr_end() != b.cnt ||
      a.lamport + static_cast<Lamport>(a.len) != b.lamport) {
    return false;
  }
  std::optional<ID> dep = b.deps.as_single();
  if (!dep || dep->peer != b.peer) return false;
  // With counters and lamports in line, a dep on another atom of this peer is an internal fault,
  // not a refusal.
  if (dep->counter != a.ctr_last()) {
    internal_fault("assertion `left == right` failed\n  left: " + std::to_string(dep->counter) +
                   "\n right: " + std::to_string(a.ctr_last()));
  }
  return true;
}

namespace {

// Grows `run` by `node` when can_merge holds.
bool grow_run(AppDagNode& run, const AppDagNode& node) {
  if (!AppDagNode::can_merge(run, node)) return false;
  // The run keeps its deps, vectors and lamport, which describe its first atom.
  run.len += node.len;
  run.has_succ = node.has_succ;
  return true;
}

}  // namespace

void push_dag_node(std::vector<AppDagNode>& nodes, AppDagNode node) {
  if (!nodes.empty() && grow_run(nodes.back(), node)) return;
  nodes.push_back(std::move(node));
}

void join_dag_nodes(std::vector<AppDagNode>& nodes) {
  std::size_t runs = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (runs > 0 && grow_run(nodes[runs - 1], nodes[i])) continue;
    // `runs` never passes i, so no unread node is overwritten; the test avoids moving a node onto
    // itself.
    if (runs != i) nodes[runs] = std::move(nodes[i]);
    ++runs;
  }
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(runs), nodes.end());
}

}  // namespace vimo
