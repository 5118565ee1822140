#include "vimo/oplog/app_dag.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <queue>
#include <string>
#include <tuple>

#include "vimo/core/fault.h"
#include "vimo/oplog/checks.h"

namespace vimo {
namespace {

constexpr Counter kCounterMax = std::numeric_limits<Counter>::max();
// The ops a version's walk down from the heads may take before the walk to the roots is taken.
constexpr std::size_t kHeadWalkBudget = 4096;
// The ops all the walks down from the heads of one DAG may take together: a merge that asks
// many versions none of whose deps' versions are known pays a walk each, where one walk to the
// roots gives every node its version at once.
constexpr std::size_t kHeadWalksBudget = 2048;
// The ops node_vv's walk that gives every node it takes a version may take.
constexpr std::size_t kEveryNodeWalkBudget = 2048;

Counter clamped_counter_add(Counter a, std::int64_t b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  if (sum > kCounterMax) return kCounterMax;
  if (sum < std::numeric_limits<Counter>::min()) return std::numeric_limits<Counter>::min();
  return static_cast<Counter>(sum);
}

// Made as a mutable object behind a read-only handle: a node nobody else holds is grown in place.
AppDagNodeRef share(AppDagNode node) { return std::make_shared<AppDagNode>(std::move(node)); }

// The nodes of one load in one allocation, in the order given (counter order, as lookups walk
// them) rather than one allocation each. Each handle holds the whole batch, so its use count
// counts the batch's holders: a batch node is only changed in place once it is the last one
// held (as share()'s are once nobody else holds them), and is copied before a change otherwise.
std::vector<AppDagNodeRef> share_all(std::vector<AppDagNode> nodes) {
  const auto batch = std::make_shared<std::vector<AppDagNode>>(std::move(nodes));
  std::vector<AppDagNodeRef> out;
  out.reserve(batch->size());
  for (const AppDagNode& node : *batch) out.emplace_back(batch, &node);
  return out;
}

// The two pieces of `node` cut after its first `cut` ops, in one allocation (a load cuts
// thousands of runs its deps point into). Each handle holds both pieces, as share_all's hold
// their batch: a piece is only changed in place once nobody holds the other.
std::pair<AppDagNodeRef, AppDagNodeRef> share_cut(const AppDagNode& node, std::size_t cut) {
  struct Pieces {
    Pieces(const AppDagNode& whole, std::size_t at)
        : left(whole.slice(0, at)), right(whole.slice(at, whole.len)) {}
    AppDagNode left;
    AppDagNode right;
  };
  // Mutable behind read-only handles, as share()'s nodes are.
  const auto pieces = std::make_shared<Pieces>(node, cut);
  return {AppDagNodeRef(pieces, &pieces->left), AppDagNodeRef(pieces, &pieces->right)};
}

// The peer order shapes an AppDag keeps (a history has a handful of peer sets).
constexpr std::size_t kPeerOrderShapes = 32;

}  // namespace

ImVersionVector AppDag::version_in_peer_order(std::vector<std::pair<PeerID, Counter>>& ends,
                                              ImVersionVector::PeerOrderBatch* batch) {
  if (!std::ranges::is_sorted(ends)) std::ranges::sort(ends);
  const auto same_peers = [&](const std::shared_ptr<const PeerOrderTable>& shape) {
    return std::ranges::equal(shape->peers, ends,
                              [](PeerID peer, const auto& end) { return peer == end.first; });
  };
  // The walks give one peer set after another: the shape used last is looked at first.
  if (last_peer_order_shape_ >= peer_order_shapes_.size() ||
      !same_peers(peer_order_shapes_[last_peer_order_shape_])) {
    auto found = std::ranges::find_if(peer_order_shapes_, same_peers);
    if (found == peer_order_shapes_.end()) {
      std::vector<PeerID> peers;
      for (const auto& [peer, end] : ends) peers.push_back(peer);
      std::shared_ptr<const PeerOrderTable> shape = PeerOrderTable::make(peers);
      if (!shape) {
        // A repeated peer (which the walks never give) keeps its first end.
        VersionMap table;
        for (const auto& [peer, end] : ends) table.try_emplace(peer, end);
        return ImVersionVector::from_vv(VersionVector(std::move(table)));
      }
      if (peer_order_shapes_.size() == kPeerOrderShapes)
        peer_order_shapes_.erase(peer_order_shapes_.begin());
      peer_order_shapes_.push_back(std::move(shape));
      found = std::prev(peer_order_shapes_.end());
    }
    last_peer_order_shape_ = static_cast<std::size_t>(found - peer_order_shapes_.begin());
  }
  std::vector<Counter>& counters = peer_order_ends_;
  counters.clear();
  for (const auto& [peer, end] : ends) counters.push_back(end);
  if (batch != nullptr) return batch->add(peer_order_shapes_[last_peer_order_shape_], counters);
  return ImVersionVector::in_peer_order(peer_order_shapes_[last_peer_order_shape_], counters);
}

namespace {

// The first node of `run` starting after `counter`.
const AppDagNodeRef* first_after(const NodeRun& run, Counter counter) {
  return run.begin() +
         (std::upper_bound(run.starts(), run.starts() + run.size(), counter) - run.starts());
}

std::size_t index_at_or_after(const NodeRun& run, Counter counter) {
  return static_cast<std::size_t>(
      std::lower_bound(run.starts(), run.starts() + run.size(), counter) - run.starts());
}

// The dependency points (sorted, each once): adds `point`, answering whether it was missing.
bool insert_point(std::vector<ID>& points, const ID& point) {
  const auto at = std::ranges::lower_bound(points, point);
  if (at != points.end() && *at == point) return false;
  points.insert(at, point);
  return true;
}

void erase_point(std::vector<ID>& points, const ID& point) {
  const auto at = std::ranges::lower_bound(points, point);
  if (at != points.end() && *at == point) points.erase(at);
}

// Adds `added` (any order, repeats allowed) to the points; `inserted` is told each one that was
// missing, in ascending order.
template <class Inserted>
void insert_points(std::vector<ID>& points, std::vector<ID>& added, const Inserted& inserted) {
  std::ranges::sort(added);
  const auto [last, end] = std::ranges::unique(added);
  added.erase(last, end);
  // A few into many go where they belong; many (a whole peer's load) are merged in one pass.
  if (added.size() * 16 < points.size()) {
    for (const ID& point : added) {
      if (insert_point(points, point)) inserted(point);
    }
    return;
  }
  std::vector<ID> merged;
  merged.reserve(points.size() + added.size());
  auto held = points.begin();
  for (const ID& point : added) {
    for (; held != points.end() && *held < point; ++held) merged.push_back(*held);
    if (held != points.end() && *held == point) continue;
    merged.push_back(point);
    inserted(point);
  }
  merged.insert(merged.end(), held, points.end());
  points = std::move(merged);
}

}  // namespace

void NodeRun::reserve_front(std::size_t count) {
  if (head_ >= count) return;
  const std::size_t n = size();
  const std::size_t room = count + std::max<std::size_t>(n, 8);
  // Room above as well: an import's new changes extend at its top a run just loaded from the
  // store, and lists sized exactly moved every handle (and the room below) on the first of them.
  const std::size_t above = std::max<std::size_t>(n / 4, 16);
  std::vector<AppDagNodeRef> grown;
  grown.reserve(room + n + above);
  grown.resize(room + n);
  std::move(begin(), end(), grown.begin() + static_cast<std::ptrdiff_t>(room));
  std::vector<Counter> grown_starts;
  grown_starts.reserve(room + n + above);
  grown_starts.resize(room + n);
  std::copy(starts(), starts() + n, grown_starts.begin() + static_cast<std::ptrdiff_t>(room));
  buf_ = std::move(grown);
  starts_ = std::move(grown_starts);
  head_ = room;
}

void NodeRun::insert(std::size_t at, AppDagNodeRef node) {
  const Counter start = node->cnt;
  if (at < size() / 2) {
    reserve_front(1);
    AppDagNodeRef* first = begin();
    std::move(first, first + at, first - 1);
    Counter* first_start = starts_.data() + head_;
    std::copy(first_start, first_start + at, first_start - 1);
    --head_;
    buf_[head_ + at] = std::move(node);
    starts_[head_ + at] = start;
    return;
  }
  buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(head_ + at), std::move(node));
  starts_.insert(starts_.begin() + static_cast<std::ptrdiff_t>(head_ + at), start);
}

void NodeRun::insert_front(std::vector<AppDagNodeRef> nodes) {
  reserve_front(nodes.size());
  head_ -= nodes.size();
  for (std::size_t i = 0; i < nodes.size(); ++i) starts_[head_ + i] = nodes[i]->cnt;
  std::move(nodes.begin(), nodes.end(), begin());
}

void NodeRun::replace(std::size_t from, std::size_t to, std::span<AppDagNodeRef> nodes) {
  const std::size_t grow = nodes.size() - (to - from);
  if (from < size() - to) {
    // The nodes below move down into the room kept there.
    reserve_front(grow);
    AppDagNodeRef* first = begin();
    std::move(first, first + from, first - grow);
    Counter* first_start = starts_.data() + head_;
    std::copy(first_start, first_start + from, first_start - grow);
    head_ -= grow;
  } else {
    buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(head_ + to), grow, nullptr);
    starts_.insert(starts_.begin() + static_cast<std::ptrdiff_t>(head_ + to), grow, 0);
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) starts_[head_ + from + i] = nodes[i]->cnt;
  std::ranges::move(nodes, begin() + static_cast<std::ptrdiff_t>(from));
}

void NodeRun::erase(std::size_t from, std::size_t to) {
  if (to <= from) return;
  const auto first = buf_.begin() + static_cast<std::ptrdiff_t>(head_);
  buf_.erase(first + static_cast<std::ptrdiff_t>(from), first + static_cast<std::ptrdiff_t>(to));
  const auto first_start = starts_.begin() + static_cast<std::ptrdiff_t>(head_);
  starts_.erase(first_start + static_cast<std::ptrdiff_t>(from),
                first_start + static_cast<std::ptrdiff_t>(to));
}

namespace {

// last_starting_in where the hint does not give it: the search, which then hints at its answer.
// Such a lookup mostly lands two or three nodes off the hint (a walk passes a few nodes of a run
// it does not ask), so the search gallops out from the hint, doubling its step, and halves only
// the stretch that brackets the answer.
[[gnu::noinline]] const AppDagNodeRef* last_starting_searched(const NodeRun& run, Counter counter) {
  const Counter* starts = run.starts();
  const std::size_t n = run.size();
  const std::size_t hint = run.hint();
  // The count of nodes starting by the counter lies in [lo, hi].
  std::size_t lo = 0;
  std::size_t hi = n;
  if (hint < n && starts[hint] <= counter) {
    lo = hint + 1;
    std::size_t step = 1;
    for (; hint + step < n && starts[hint + step] <= counter; step *= 2) lo = hint + step + 1;
    hi = std::min(hint + step, n);
  } else if (hint < n) {
    hi = hint;
    std::size_t step = 1;
    for (; step <= hint && starts[hint - step] > counter; step *= 2) hi = hint - step;
    lo = step <= hint ? hint - step + 1 : 0;
  }
  const auto count =
      static_cast<std::size_t>(std::upper_bound(starts + lo, starts + hi, counter) - starts);
  if (count == 0) return nullptr;
  run.hint() = count - 1;
  return run.begin() + (count - 1);
}

// The node of `run` with the largest start at or below `counter`, or null. Every lookup of a
// node takes it, most answered by the hint: that part goes inline into the lookups.
[[gnu::always_inline]] inline const AppDagNodeRef* last_starting_in(const NodeRun& run,
                                                                    Counter counter) {
  const Counter* starts = run.starts();
  const std::size_t n = run.size();
  std::size_t& hint = run.hint();
  // The last node starting by the counter is the one the next does not also start by, and the
  // only one: the hinted node or the one after it when the hinted one starts by the counter, else
  // the one before it, or further off.
  const auto last_by = [&](std::size_t k) { return k + 1 == n || starts[k + 1] > counter; };
  std::size_t near = hint;
  if (near < n && starts[near] <= counter) {
    if (!last_by(near) && !last_by(++near)) near = n;
  } else {
    near = near - 1 < n && starts[near - 1] <= counter ? near - 1 : n;
  }
  if (near < n) {
    hint = near;
    return run.begin() + near;
  }
  return last_starting_searched(run, counter);
}

}  // namespace

[[gnu::always_inline]] inline const AppDagNodeRef* DagNodeIndex::last_starting_by(
    const ID& id) const {
  const Run* run = run_of(id.peer);
  return run == nullptr ? nullptr : last_starting_in(*run, id.counter);
}

namespace {

// DagNodeIndex::holding, inline: get() takes it for every node a version's computation passes.
[[gnu::always_inline]] inline const AppDagNodeRef* node_holding(const DagNodeIndex& index,
                                                                const ID& id) {
  const NodeRun* run = index.run_of(id.peer);
  if (run == nullptr) return nullptr;
  const AppDagNodeRef* last = last_starting_in(*run, id.counter);
  return last != nullptr && (*last)->contains(id) ? last : nullptr;
}

}  // namespace

const AppDagNodeRef* DagNodeIndex::holding(const ID& id) const { return node_holding(*this, id); }

AppDagNodeRef DagNodeIndex::find_holding(const ID& id) const {
  const AppDagNodeRef* held = holding(id);
  return held != nullptr ? *held : nullptr;
}

std::optional<std::size_t> DagNodeIndex::index_holding(const ID& id) const {
  const Run* run = run_of(id.peer);
  if (run == nullptr) return std::nullopt;
  return index_holding(*run, id.counter);
}

std::optional<std::size_t> DagNodeIndex::index_holding(const Run& run, Counter counter) {
  // A load's deps mostly name runs not loaded yet, below the peer's loaded part.
  if (run.empty() || counter < run.starts()[0]) return std::nullopt;
  const AppDagNodeRef* last = last_starting_in(run, counter);
  if (last == nullptr || counter >= (*last)->ctr_end()) return std::nullopt;
  return static_cast<std::size_t>(last - run.begin());
}

AppDagNodeRef DagNodeIndex::find(const ID& key) const {
  const AppDagNodeRef* last = last_starting_by(key);
  return last != nullptr && (*last)->cnt == key.counter ? *last : nullptr;
}

const DagNodeIndex::Run* DagNodeIndex::run_of_listed(PeerID peer) const {
  for (const auto& [key, run] : run_index_) {
    if (key == peer) {
      run_slots_[run_slot(peer)] = RunSlot{peer, run};
      return run;
    }
  }
  return nullptr;
}

DagNodeIndex::Run& DagNodeIndex::run_for(PeerID peer) {
  if (Run* run = run_of(peer)) return *run;
  Run& run = runs_[peer];
  run_index_.emplace_back(peer, &run);
  return run;
}

void DagNodeIndex::index_runs() {
  run_index_.clear();
  run_slots_.fill(RunSlot{});
  for (auto& [peer, run] : runs_) run_index_.emplace_back(peer, &run);
}

void DagNodeIndex::assign(AppDagNodeRef node) {
  Run& run = run_for(node->peer);
  if (run.empty() || run.starts()[run.size() - 1] < node->cnt) {
    run.push_back(std::move(node));
    return;
  }
  const std::size_t at = index_at_or_after(run, node->cnt);
  if (at < run.size() && run.starts()[at] == node->cnt) {
    run.begin()[at] = std::move(node);
  } else {
    run.insert(at, std::move(node));
  }
}

void DagNodeIndex::assign_all(std::vector<AppDagNodeRef> nodes) {
  if (nodes.empty()) return;
  Run& run = run_for(nodes.front()->peer);
  // A stored block's nodes all lie below the loaded part of their peer.
  if (run.empty() || nodes.back()->ctr_end() <= run.front()->cnt) {
    run.insert_front(std::move(nodes));
    return;
  }
  for (AppDagNodeRef& node : nodes) assign(std::move(node));
}

void DagNodeIndex::erase(const ID& key) {
  const auto found = runs_.find(key.peer);
  if (found == runs_.end()) return;
  Run& run = found->second;
  const std::size_t at = index_at_or_after(run, key.counter);
  if (at < run.size() && run.starts()[at] == key.counter) run.erase(at, at + 1);
}

void DagNodeIndex::erase_starting_in(PeerID peer, Counter from, Counter to) {
  const auto found = runs_.find(peer);
  if (found == runs_.end() || to <= from) return;
  Run& run = found->second;
  run.erase(index_at_or_after(run, from), index_at_or_after(run, to));
}

AppDagNodeRef* DagNodeIndex::last_at_or_below(PeerID peer) {
  for (auto it = runs_.upper_bound(peer); it != runs_.begin();) {
    --it;
    if (!it->second.empty()) return &it->second.back();
  }
  return nullptr;
}

std::size_t DagNodeIndex::size() const {
  std::size_t n = 0;
  for (const auto& [peer, run] : runs_) n += run.size();
  return n;
}

DagNodeMap DagNodeIndex::to_map() const {
  DagNodeMap out;
  for (const auto& [peer, run] : runs_) {
    for (const AppDagNodeRef& node : run) out.emplace_hint(out.end(), node->id_start(), node);
  }
  return out;
}

AppDag::AppDag(DagNodeSource source) : source_(std::move(source)) {}

VersionVector AppDag::unparsed_vv() { return *unparsed_vv_.lock(); }
std::set<ID> AppDag::unhandled_dep_points() {
  const auto points = unhandled_dep_points_.lock();
  return std::set<ID>(points->begin(), points->end());
}
DagNodeMap AppDag::loaded_nodes() { return node_map_.lock()->to_map(); }

// Flattened: the lock and its guard go inline with the lookup (the version computations make a
// lookup per node they pass, and the calls cost as much as the lookup).
[[gnu::flatten]] AppDagNodeRef AppDag::get(const ID& id) {
  // A loaded node lies above its peer's stored part, where a load would add nothing: the version
  // computations look up a whole history's nodes, mostly loaded ones.
  {
    auto nodes = node_map_.lock();
    if (const AppDagNodeRef* node = node_holding(*nodes, id)) [[likely]] {
      return *node;
    }
  }
  return get_unloaded(id);
}

[[gnu::noinline]] AppDagNodeRef AppDag::get_unloaded(const ID& id) {
  ensure_lazy_load_node(id);
  {
    auto nodes = node_map_.lock();
    if (AppDagNodeRef node = nodes->find_holding(id)) return node;
  }
  const AppDagNodeRef& txn = pending_txn_node_;
  if (txn && txn->peer == id.peer && txn->cnt <= id.counter) {
    check_invariant(txn->ctr_end() > id.counter, "node.cnt + node.len as Counter > id.counter");
    return txn;
  }
  return nullptr;
}

std::vector<AppDagNodeRef> AppDag::loaded_run(const ID& from, Counter to) {
  std::vector<AppDagNodeRef> out;
  if (from.counter < 0 || !shallow_since_vv_.empty()) return out;
  if (unparsed_vv_.lock()->get(from.peer) > from.counter) return out;
  auto nodes = node_map_.lock();
  const DagNodeIndex::Run* run = nodes->run_of(from.peer);
  if (run == nullptr) return out;
  auto it = first_after(*run, from.counter);
  if (it == run->begin()) return out;
  --it;
  // Counted before they are copied, into a list of their size: a walk asks for runs of tens of
  // nodes, and a list grown one handle at a time moved every handle again at each doubling.
  auto end = it;
  for (Counter at = from.counter; end != run->end() && at < to; ++end) {
    if (!(*end)->contains(ID{from.peer, at})) break;
    at = (*end)->ctr_end();
  }
  out.assign(it, end);
  return out;
}

void AppDag::ensure_lazy_load_node(const ID& id) {
  if (id.counter >= 0 && shallow_since_vv_.get(id.peer) > id.counter) return;
  Counter unparsed = unparsed_vv_.lock()->get(id.peer);
  if (id.counter >= unparsed) return;
  // Every block down to the one holding the ID, placed together: a lookup of a peer's first op
  // (a whole history's walk makes one per peer) takes all the peer's stored blocks.
  std::vector<std::vector<AppDagNode>> blocks;
  while (id.counter < unparsed) {
    std::vector<AppDagNode> nodes;
    if (source_) nodes = source_(ID{id.peer, unparsed - 1});
    if (nodes.empty()) {
      internal_fault("unparsed vv don't match with change store. Id:" + id.to_string() +
                     " is not in change store");
    }
    unparsed = nodes.front().cnt;
    blocks.push_back(std::move(nodes));
  }
  lazy_load_blocks(std::move(blocks), id.peer);
}

void AppDag::load_above(const VersionVector& base, const VersionVector& to_vv) {
  // A load goes down its peer's blocks to the one holding the ID.
  for (const IdSpan& span : VersionVector::spans_above(to_vv, base)) {
    ensure_lazy_load_node(ID{span.peer, span.counter.min()});
  }
}

void AppDag::lazy_load_block_nodes(std::vector<AppDagNode> nodes, PeerID peer) {
  check_invariant(!nodes.empty(), "!nodes.is_empty()");
  std::vector<std::vector<AppDagNode>> blocks;
  blocks.push_back(std::move(nodes));
  lazy_load_blocks(std::move(blocks), peer);
}

void AppDag::lazy_load_blocks(std::vector<std::vector<AppDagNode>> blocks, PeerID peer) {
  check_invariant(!blocks.empty(), "!blocks.is_empty()");
  auto map = node_map_.lock();
  node_writes_ += blocks.size();  // a write per block, as one load after another counts them
  std::vector<ID>& foreign_deps = load_room_.foreign_deps;
  foreign_deps.clear();
  {
    auto unparsed = unparsed_vv_.lock();
    if (!unparsed->entries().contains(peer)) internal_fault("no entry found for key");
    const Counter top = unparsed->get(peer);
    auto points = unhandled_dep_points_.lock();
    std::size_t count = 0;
    for (const std::vector<AppDagNode>& nodes : blocks) {
      check_invariant(!nodes.empty(), "!nodes.is_empty()");
      count += nodes.size();
    }
    // The blocks' runs go in ascending order (the oldest block first), all below what the peer
    // has loaded; each block ends where the one loaded before it starts.
    std::vector<ID>& used = load_room_.used;  // the points taken, by every node in turn
    used.clear();
    // The points are met in ascending order: one search finds the first, and each run's go on
    // from where the run before it stopped. Those taken are dropped at the end in one move of
    // the rest; a point between two runs (where the blocks leave a gap) stays.
    std::vector<ID>& held = *points;
    std::size_t read = static_cast<std::size_t>(
        std::ranges::lower_bound(held, blocks.back().front().id_start()) - held.begin());
    std::size_t write = read;
    // A point cuts one more piece off a run: room for every node and every point in the blocks'
    // range (one in a gap between blocks gets room it does not use).
    const auto points_in =
        static_cast<std::size_t>(std::lower_bound(held.begin() + static_cast<std::ptrdiff_t>(read),
                                                  held.end(), ID{peer, top}) -
                                 (held.begin() + static_cast<std::ptrdiff_t>(read)));
    std::vector<AppDagNode> placed;
    placed.reserve(count + points_in);
    const auto point_below = [&](Counter end) {
      return read < held.size() && held[read].peer == peer && held[read].counter < end;
    };
    for (std::size_t k = blocks.size(); k-- > 0;) {
      const Counter end = k == 0 ? top : blocks[k - 1].front().cnt;
      check_invariant(end <= blocks[k].back().ctr_end(), "end_counter <= nodes_cnt_end");
      for (AppDagNode& node : blocks[k]) {
        if (node.cnt >= end) break;
        // The node is ours: a whole one moves into the map.
        if (node.ctr_end() > end) node = node.slice(0, static_cast<std::size_t>(end - node.cnt));
        node.deps.for_each([&](const ID& dep) {
          if (dep.peer != peer) foreign_deps.push_back(dep);
        });
        // Every dependency point inside the run becomes a run end.
        while (point_below(node.cnt)) held[write++] = held[read++];
        const std::size_t first_used = used.size();
        while (point_below(node.ctr_end())) used.push_back(held[read++]);
        // Nothing to record for a rollback: it drops whatever was loaded since the checkpoint.
        std::size_t start = 0;
        for (std::size_t u = first_used; u < used.size(); ++u) {
          const auto cut = static_cast<std::size_t>(used[u].counter - node.cnt) + 1;
          placed.push_back(node.slice(start, cut));
          placed.back().has_succ = true;
          start = cut;
        }
        if (start == 0) {
          placed.push_back(std::move(node));
        } else if (start < node.len) {
          placed.push_back(node.slice(start, node.len));
        }
      }
    }
    // The points taken, in the order they were met (the order one node after another recorded).
    record_dep_point_changes(DepPointChange::removed, used);
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(write),
               held.begin() + static_cast<std::ptrdiff_t>(read));
    map->assign_all(share_all(std::move(placed)));
    const Counter first = blocks.back().front().cnt;
    if (first == 0) {
      unparsed->remove(peer);
    } else {
      unparsed->insert(peer, first);
    }
  }
  link_deps_locked(*map, foreign_deps);
}

void AppDag::link_deps_locked(DagNodeIndex& nodes, std::span<const ID> deps) {
  using Hit = DepHit;
  std::vector<Hit>& hits = load_room_.hits;
  std::vector<ID>& waiting = load_room_.waiting;
  hits.clear();
  waiting.clear();
  // A block's deps come mostly a few of one peer after another: the run found last is kept.
  const DagNodeIndex::Run* dep_run = nullptr;
  std::optional<PeerID> dep_run_peer;
  for (std::size_t i = 0; i < deps.size(); ++i) {
    const ID& dep = deps[i];
    if (dep_run_peer != dep.peer) {
      dep_run = nodes.run_of(dep.peer);
      dep_run_peer = dep.peer;
    }
    const std::optional<std::size_t> at =
        dep_run == nullptr ? std::nullopt : DagNodeIndex::index_holding(*dep_run, dep.counter);
    if (!at) {
      waiting.push_back(dep);
      continue;
    }
    const AppDagNode& node = *dep_run->begin()[*at];
    // A run already marked stays as it is: nothing to record for a rollback. (A cut by an
    // earlier dep leaves the run's last op in a piece marked as the run is.)
    if (dep.counter == node.ctr_last() && node.has_succ) continue;
    hits.push_back(Hit{dep.peer, *at, i, dep});
  }
  if (!waiting.empty()) {
    // (A rollback undoes the points' changes one by one: their order among each other does not
    // matter, each one being inserted once.)
    std::vector<ID>& inserted = load_room_.inserted;
    inserted.clear();
    insert_points(*unhandled_dep_points_.lock(), waiting,
                  [&](const ID& point) { inserted.push_back(point); });
    record_dep_point_changes(DepPointChange::inserted, inserted);
  }
  // By peer (each peer's run changes on its own), and a node's deps in the order given, as
  // each would have met the node the one before left.
  std::ranges::sort(hits, {}, [](const Hit& hit) { return std::tie(hit.peer, hit.at, hit.order); });
  std::vector<AppDagNodeRef>& span = load_room_.span;
  for (std::size_t group = 0; group < hits.size();) {
    const PeerID peer = hits[group].peer;
    std::size_t group_end = group + 1;
    while (group_end < hits.size() && hits[group_end].peer == peer) ++group_end;
    const std::span<const Hit> peer_hits(hits.data() + group, group_end - group);
    group = group_end;
    DagNodeIndex::Run& run = *nodes.run_of(peer);
    PeerNodeUndo undo(*this, peer);
    const auto mark = [&](AppDagNodeRef& piece) {
      undo.record(piece->id_start(), piece);
      // Loading a block marks most runs it depends on; one held by nobody but the map is
      // marked in place rather than copied.
      if (piece.use_count() == 1) {
        const_cast<AppDagNode&>(*piece).has_succ = true;  // NOLINT: held by nobody else
      } else {
        // Copied straight into its handle's allocation.
        auto marked = std::make_shared<AppDagNode>(*piece);
        marked->has_succ = true;
        piece = std::move(marked);
      }
    };
    // Deps on the last ops of their nodes alone mark the nodes where they lie: the run keeps
    // its length, and the nodes between stay where they are.
    if (std::ranges::all_of(peer_hits, [&](const Hit& hit) {
          return hit.dep.counter == run.begin()[hit.at]->ctr_last();
        })) {
      for (const Hit& hit : peer_hits) {
        AppDagNodeRef& piece = run.begin()[hit.at];
        if (!piece->has_succ) mark(piece);
      }
      continue;
    }
    // The nodes from the first one hit to the last, with the pieces of those cut: the run grows.
    span.clear();
    const std::size_t from = peer_hits.front().at;
    span.reserve(peer_hits.back().at + 1 - from + peer_hits.size());
    std::size_t next = from;
    for (std::size_t i = 0; i < peer_hits.size();) {
      const std::size_t at = peer_hits[i].at;
      for (; next < at; ++next) span.push_back(std::move(run.begin()[next]));
      // The node's pieces: the node itself (held by the map alone when nobody else holds it)
      // and those made here.
      const std::size_t first_piece = span.size();
      span.push_back(std::move(run.begin()[at]));
      ++next;
      for (; i < peer_hits.size() && peer_hits[i].at == at; ++i) {
        const ID& dep = peer_hits[i].dep;
        std::size_t k = first_piece;
        while (!span[k]->contains(dep)) ++k;
        AppDagNodeRef& piece = span[k];
        if (dep.counter == piece->ctr_last()) {
          if (!piece->has_succ) mark(piece);
          continue;
        }
        undo.record(piece->id_start(), piece);
        // The dep lies inside the run: cut the run right after it. No node starts inside a
        // run, so the right piece's key held none.
        const auto cut = static_cast<std::size_t>(dep.counter - piece->cnt) + 1;
        undo.record(ID{piece->peer, piece->cnt + static_cast<Counter>(cut)}, nullptr);
        auto [left, right] = share_cut(*piece, cut);
        piece = std::move(left);
        span.insert(span.begin() + static_cast<std::ptrdiff_t>(k) + 1, std::move(right));
      }
    }
    // A dep inside a node cut it (the first such dep of the node finds it whole).
    run.replace(from, next, span);
    span.clear();  // every handle moved back into the run
  }
}

AppDag::PeerNodeUndo::PeerNodeUndo(AppDag& dag, PeerID peer) {
  if (!dag.undo_recording_) return;
  saved_.emplace(dag.saved_state_.lock());
  if (!(*saved_)->has_value()) return;
  DagSavedState& state = ***saved_;
  undo_ = &state.node_undo;
  end_ = state.vv.get(peer);
  loaded_from_ = state.unparsed_vv.get(peer);
}

void AppDag::record_node_before_change(const ID& key, const AppDagNodeRef& value) {
  if (!undo_recording_) return;
  PeerNodeUndo(*this, key.peer).record(key, value);
}

void AppDag::record_dep_point_changes(DepPointChange kind, std::span<const ID> points) {
  if (!undo_recording_ || points.empty()) return;
  auto saved = saved_state_.lock();
  if (!saved->has_value()) return;
  for (const ID& point : points) (*saved)->dep_set_undo.emplace_back(kind, point);
}

ImVersionVector AppDag::node_vv(const AppDagNodeRef& target) {
  if (std::optional<ImVersionVector> near = node_vv_near_heads(target)) return *std::move(near);
  if (flat_versions_ && shallow_since_vv_.empty() && shallow_root_deps_.empty()) {
    compute_flat_vv(target);
    // A root's version is the shallow start's (no table), as the tables' computation gives it.
    target->vv = target->flat->ends.empty() ? shallow_since_vv_ : target->flat->table();
    return *target->vv;
  }
  return node_vv_by_tables(target);
}

std::optional<ImVersionVector> AppDag::node_vv_near_heads(const AppDagNodeRef& target) {
  if (target->vv) return *target->vv;
  // A merge asks the versions of nodes near the heads: the walk down from the heads to them is
  // short, where the walk down to the roots passes (and loads) the whole history.
  if (!takes_heads_way()) return std::nullopt;
  if (version_from_known_deps(target)) return *target->vv;
  // Where no load can store a text (nothing left to load, or every stored block's texts in the
  // arena already), one walk gives every node above where the branches it meets merged its
  // version: a merge asks the versions of nodes near the heads one by one, and their own walks
  // would each pass most of the same ops. The walk takes a run at a time, so a node many
  // lamports below the heads may still be a short walk away, and it stops within its budget.
  // One that fails is not taken again while the loaded nodes stand.
  if (every_walk_failed_at_ != node_writes_ && may_walk_every_node()) {
    if (learn_versions_below_heads(std::span<const AppDagNodeRef>(&target, 1), kEveryNodeWalkBudget,
                                   true) &&
        target->vv) {
      return *target->vv;
    }
    every_walk_failed_at_ = node_writes_;
  }
  if (version_from_heads(target)) return *target->vv;
  return std::nullopt;
}

bool AppDag::may_walk_every_node() {
  return unparsed_vv_.lock()->empty() || (loads_store_no_text_ && loads_store_no_text_());
}

bool AppDag::takes_heads_way() const {
  return versions_from_heads_ && shallow_since_vv_.empty() && shallow_root_deps_.empty() &&
         pending_txn_node_ == nullptr;
}

bool AppDag::version_from_known_deps(const AppDagNodeRef& target) {
  // Deps whose versions are known give it at once (a walk meets nodes in causal order).
  bool known = true;
  VersionVector merged;
  target->deps.for_each([&](const ID& dep) {
    if (!known) return;
    const AppDagNodeRef node = get(dep);
    if (!node || !node->vv) {
      known = false;
      return;
    }
    merged.merge_im(*node->vv);
    merged.extend_to(dep.peer, dep.counter + 1);
  });
  if (!known || target->deps.empty()) return false;
  std::vector<std::pair<PeerID, Counter>> ends(merged.entries().begin(), merged.entries().end());
  target->vv = version_in_peer_order(ends);
  return true;
}

bool AppDag::version_from_heads(const AppDagNodeRef& target) {
  // A node far below the heads (by lamport) is reached sooner from the roots.
  const std::optional<Lamport> heads = frontiers_to_next_lamport(frontiers_);
  const bool near =
      heads && *heads <= target->lamport + kHeadWalkBudget && head_walk_ops_ < kHeadWalksBudget;
  std::optional<VersionVector> vv =
      near ? vv_below_heads(target->deps, kHeadWalkBudget) : std::nullopt;
  if (!vv) return false;
  target->vv = ImVersionVector::from_vv(*std::move(vv));
  return true;
}

// The walk of node_vv_by_tables, looking up the same nodes in the same order (a lookup may load
// a stored block, and the order blocks load in is the order their texts enter the arena), with
// the versions kept flat: a history's every node gets one on a merge into a freshly loaded
// document, and tables cost an allocation per entry. Each is merged from its deps' as a table
// would be, in their iteration order, so its shape (and the table built from it) is the one the
// tables give.
void AppDag::compute_flat_vv(const AppDagNodeRef& target) {
  if (target->flat) return;
  if (!vv_layout_root_) vv_layout_root_ = VvLayout::empty();
  std::vector<AppDagNodeRef> stack{target};
  std::vector<AppDagNodeRef> dep_nodes;
  std::vector<Counter> ends;
  while (!stack.empty()) {
    AppDagNodeRef node = std::move(stack.back());
    stack.pop_back();
    if (node->flat) continue;
    if (node->deps.empty()) {
      node->flat = FlatVv{vv_layout_root_, {}};
      continue;
    }
    bool revisit = false;
    dep_nodes.clear();
    node->deps.for_each([&](const ID& dep) {
      AppDagNodeRef dep_node = get(dep);
      if (!dep_node) internal_fault("deps should be in the dag");
      if (!dep_node->flat) {
        if (!revisit) stack.push_back(node);
        revisit = true;
        stack.push_back(dep_node);
      }
      dep_nodes.push_back(std::move(dep_node));
    });
    if (revisit) continue;
    // Mostly one dep, all of whose ends count: the merge copies its entries in iteration order
    // and then sets the dep's peer, so the shape follows from the dep's shape and peer alone.
    if (dep_nodes.size() == 1) {
      const AppDagNode& dep_node = *dep_nodes.front();
      const FlatVv& dep_vv = *dep_node.flat;
      const VvLayout& shape = *dep_vv.layout;
      if (std::ranges::all_of(dep_vv.ends, [](Counter end) { return end > 0; })) {
        std::shared_ptr<const VvLayout> found;
        for (const auto& [peer, layout] : shape.after_dep) {
          if (peer == dep_node.peer) found = layout.lock();
        }
        if (found) {
          ends.clear();
          std::size_t peer_at = shape.order.size();
          for (std::size_t j = 0; j < shape.order.size(); ++j) {
            const std::uint32_t i = shape.order[j];
            if (shape.peers[i] == dep_node.peer) peer_at = j;
            ends.push_back(dep_vv.ends[i]);
          }
          if (peer_at == ends.size()) ends.push_back(0);
          ends[peer_at] = dep_node.ctr_end();
          node->flat = FlatVv{std::move(found), ends};
          continue;
        }
      }
    }
    const std::shared_ptr<const VvLayout>* layout = &vv_layout_root_;
    ends.clear();
    const auto insert_new = [&](PeerID peer, Counter end) {
      layout = &(*layout)->with(peer);
      ends.push_back(end);
    };
    std::shared_ptr<const VvLayout> first_copy;
    for (const AppDagNodeRef& dep_node : dep_nodes) {
      const FlatVv& dep_vv = *dep_node->flat;
      const VvLayout& shape = *dep_vv.layout;
      if (&dep_node == &dep_nodes.front()) {
        // Into the empty table the first dep's entries all go in new, one after another: with
        // every end counting, the shape they make is looked up once per shape.
        const bool all_count =
            std::ranges::all_of(dep_vv.ends, [](Counter end) { return end > 0; });
        if (all_count) first_copy = shape.reinserted.lock();
        if (first_copy) {
          for (const std::uint32_t i : shape.order) ends.push_back(dep_vv.ends[i]);
          layout = &first_copy;
        } else {
          for (const std::uint32_t i : shape.order) {
            if (dep_vv.ends[i] > 0) insert_new(shape.peers[i], dep_vv.ends[i]);
          }
          if (all_count) shape.reinserted = *layout;
        }
      } else {
        for (const std::uint32_t i : shape.order) {
          const Counter end = dep_vv.ends[i];
          if (end <= 0) continue;
          const std::ptrdiff_t at = (*layout)->index_of(shape.peers[i]);
          if (at < 0) {
            insert_new(shape.peers[i], end);
          } else {
            ends[static_cast<std::size_t>(at)] = std::max(ends[static_cast<std::size_t>(at)], end);
          }
        }
      }
      const std::ptrdiff_t at = (*layout)->index_of(dep_node->peer);
      if (at < 0) {
        insert_new(dep_node->peer, dep_node->ctr_end());
      } else {
        ends[static_cast<std::size_t>(at)] = dep_node->ctr_end();
      }
    }
    node->flat = FlatVv{*layout, ends};
    if (dep_nodes.size() == 1) {
      const AppDagNode& dep_node = *dep_nodes.front();
      const FlatVv& dep_vv = *dep_node.flat;
      if (std::ranges::all_of(dep_vv.ends, [](Counter end) { return end > 0; })) {
        dep_vv.layout->after_dep.emplace_back(dep_node.peer, *layout);
      }
    }
  }
}

ImVersionVector AppDag::node_vv_by_tables(const AppDagNodeRef& target) {
  if (!target->vv) ++table_versions_;
  auto before_shallow = [&](const ID& dep) {
    return dep.counter >= 0 && shallow_since_vv_.get(dep.peer) > dep.counter;
  };
  std::vector<AppDagNodeRef> stack{target};
  // A whole history's versions are computed here on a merge into a freshly loaded document, so
  // the dependencies' nodes go to one buffer rather than a vector per node.
  std::vector<AppDagNodeRef> dep_nodes;
  while (!stack.empty()) {
    AppDagNodeRef node = std::move(stack.back());
    stack.pop_back();
    if (node->vv) continue;
    if (node->deps == shallow_root_deps_) {
      node->vv = shallow_since_vv_;
      continue;
    }
    bool revisit = false;
    dep_nodes.clear();
    node->deps.for_each([&](const ID& dep) {
      AppDagNodeRef dep_node = get(dep);
      if (!dep_node) {
        if (!before_shallow(dep)) internal_fault("deps should be in the dag");
      } else if (!dep_node->vv) {
        if (!revisit) stack.push_back(node);
        revisit = true;
        stack.push_back(dep_node);
      }
      dep_nodes.push_back(std::move(dep_node));
    });
    if (revisit) continue;
    VersionVector vv;
    for (const AppDagNodeRef& dep_node : dep_nodes) {
      if (!dep_node) {
        vv.merge_im(shallow_since_vv_);
        continue;
      }
      vv.merge_im(*dep_node->vv);
      vv.insert(dep_node->peer, dep_node->ctr_end());
    }
    if (!node->vv) node->vv = ImVersionVector::from_vv(std::move(vv));
  }
  return *target->vv;
}

std::optional<VersionVector> AppDag::vv_below_heads(const Frontiers& deps, std::size_t budget) {
  // The ops the heads hold and `deps` does not are, per peer, the top of its counters: the
  // version of `deps` is the heads' less, per peer, everything from the least such op. Ops are
  // taken newest (by lamport) first, so an op is met only after every op above it that depends
  // on it: its side (held by `deps` or not) is known when it is met. The walk ends once no op
  // outside `deps` is left to take; the ops of `deps` left below are all held.
  struct Item {
    Lamport lamport = 0;
    ID id;
    bool held = false;  // reached from `deps`
    bool operator<(const Item& o) const {
      return std::tie(lamport, id.peer, id.counter) < std::tie(o.lamport, o.id.peer, o.id.counter);
    }
  };
  std::vector<Item> heap;
  std::size_t outside = 0;
  bool missing = false;
  const auto push = [&](const ID& id, bool held) {
    const AppDagNodeRef node = get(id);
    if (!node || id.counter < node->cnt) {
      missing = true;
      return;
    }
    heap.push_back(Item{node->lamport + static_cast<Lamport>(id.counter - node->cnt), id, held});
    std::push_heap(heap.begin(), heap.end());
    if (!held) ++outside;
  };
  frontiers_.for_each([&](const ID& id) { push(id, false); });
  deps.for_each([&](const ID& id) { push(id, true); });
  VersionVector reached;    // per peer, the end of the ops taken on the side of `deps`
  VersionVector least_out;  // per peer, the least op taken outside it
  std::size_t taken = 0;
  // A run taken outside `deps` may yet hold a first part on its side, met through an op that
  // names it and lies above the run's start: everything above the lowest such start is taken.
  Lamport lowest_start = std::numeric_limits<Lamport>::max();
  while (!missing && (outside > 0 || (!heap.empty() && heap.front().lamport >= lowest_start))) {
    ++head_walk_ops_;
    if (++taken > budget) return std::nullopt;
    std::pop_heap(heap.begin(), heap.end());
    Item item = heap.back();
    heap.pop_back();
    if (!item.held) --outside;
    // The same op reached again: held when any way to it is.
    while (!heap.empty() && heap.front().id == item.id) {
      std::pop_heap(heap.begin(), heap.end());
      if (heap.back().held) {
        item.held = true;
      } else {
        --outside;
      }
      heap.pop_back();
    }
    const ID id = item.id;
    const AppDagNodeRef node = get(id);
    if (!node) return std::nullopt;
    // An op of the peer above it on the side of `deps` was taken before it and holds it.
    if (item.held || id.counter < reached.get(id.peer)) {
      reached.extend_to(id.peer, id.counter + 1);
      // Below a node whose version is known nothing more is needed on this side.
      if (node->vv) {
        reached.merge_im(*node->vv);
        continue;
      }
      node->deps.for_each([&](const ID& dep) { push(dep, true); });
      continue;
    }
    const Counter least = least_out.get(id.peer);
    if (!least_out.entries().contains(id.peer) || node->cnt < least) {
      least_out.insert(id.peer, node->cnt);
    }
    lowest_start = std::min(lowest_start, node->lamport);
    node->deps.for_each([&](const ID& dep) { push(dep, false); });
  }
  if (missing) return std::nullopt;
  std::vector<std::pair<PeerID, Counter>> ends;
  for (const auto& [peer, end] : vv_.entries()) {
    const auto out = least_out.entries().find(peer);
    const Counter held =
        out == least_out.entries().end() ? end : std::max(out->second, reached.get(peer));
    if (held > 0) ends.emplace_back(peer, held);
  }
  return version_in_peer_order(ends).to_vv();
}

// A merge takes several of these walks, of up to thousands of ops each: their tables are kept
// between calls rather than allocated afresh, and an op waiting in the heap is found among the
// few of its peer waiting rather than in a node-based map.
struct AppDag::HeadWalkRoom {
  struct Slot {
    ID id;
    std::size_t peer = 0;
    AppDagNodeRef node;
  };
  // An op in the heap, with what orders it there (no two wait with one id).
  struct Queued {
    Lamport lamport = 0;
    PeerID peer = 0;
    Counter counter = 0;
    std::size_t slot = 0;
  };
  std::vector<AppDagNodeRef> asked;
  std::vector<PeerID> peers;
  std::vector<Counter> peer_ends;
  std::vector<Counter> reached;
  std::vector<Counter> least_out;
  std::vector<Counter> least_taken;
  std::vector<Counter> last_taken;
  std::vector<Slot> slots;
  std::vector<std::uint64_t> bits;
  std::vector<std::uint64_t> holding;
  std::vector<std::uint64_t> held;
  std::vector<std::uint64_t> one;
  std::vector<Queued> heap;
  std::vector<std::size_t> free_slots;
  // Each peer's index in `peers` (plus one; 0: free), by open addressing over its id.
  std::vector<std::uint32_t> peer_index;
  std::vector<Counter> counters;
  std::vector<Counter> row;
  std::vector<std::size_t> taken_peers;
  // Per peer, its ops waiting in the heap as (counter, slot), in ascending counter order.
  std::vector<std::vector<std::pair<Counter, std::size_t>>> waiting;
  std::vector<std::pair<PeerID, Counter>> ends;
  // Each op a walk versioning every node took, with the start of the run it took with it.
  std::vector<std::pair<ID, Counter>> taken_runs;

  // Whether `node` was seen before; it is from here on. The nodes asked are told apart by
  // address: a load may cut a node, and the piece starting where it did is another node.
  bool see(const AppDagNode* node) {
    if ((seen_at_.size() + 1) * 2 > seen_.size()) grow_seen();
    std::size_t i = seen_home(node);
    for (; seen_[i] != nullptr; i = (i + 1) & (seen_.size() - 1)) {
      if (seen_[i] == node) return false;
    }
    seen_[i] = node;
    seen_at_.push_back(i);
    return true;
  }
  bool has_seen(const AppDagNode* node) const {
    if (seen_.empty()) return false;
    for (std::size_t i = seen_home(node); seen_[i] != nullptr; i = (i + 1) & (seen_.size() - 1)) {
      if (seen_[i] == node) return true;
    }
    return false;
  }
  // Drops the nodes held and the nodes seen, keeping the room.
  void release() {
    asked.clear();
    slots.clear();
    for (const std::size_t i : seen_at_) seen_[i] = nullptr;
    seen_at_.clear();
  }

 private:
  // Open addressing with linear probing over the addresses; emptied by the places it filled.
  std::vector<const AppDagNode*> seen_;
  std::vector<std::size_t> seen_at_;
  std::size_t seen_home(const AppDagNode* node) const {
    const std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node)) *
                            0x9E37'79B9'7F4A'7C15ull;
    return static_cast<std::size_t>(h >> 32) & (seen_.size() - 1);
  }
  void grow_seen() {
    std::vector<const AppDagNode*> members;
    members.reserve(seen_at_.size());
    for (const std::size_t i : seen_at_) members.push_back(seen_[i]);
    seen_.assign(seen_.empty() ? 64 : seen_.size() * 2, nullptr);
    seen_at_.clear();
    for (const AppDagNode* node : members) (void)see(node);
  }
};

AppDag::~AppDag() = default;

bool AppDag::learn_versions_below_heads(std::span<const AppDagNodeRef> nodes, std::size_t budget,
                                        bool every_node_taken) {
  if (!versions_from_heads_ || !shallow_since_vv_.empty() || !shallow_root_deps_.empty() ||
      pending_txn_node_ != nullptr) {
    return false;
  }
  // A walk started while another holds the room (which no lookup does today) takes its own.
  struct GiveBack {
    AppDag& dag;
    std::unique_ptr<HeadWalkRoom> room;
    ~GiveBack() {
      room->release();
      dag.head_walk_room_ = std::move(room);
    }
  } held{*this, std::move(head_walk_room_)};
  if (!held.room) held.room = std::make_unique<HeadWalkRoom>();
  return learn_versions_in(*held.room, nodes, budget, every_node_taken);
}

bool AppDag::learn_versions_in(HeadWalkRoom& room, std::span<const AppDagNodeRef> nodes,
                               std::size_t budget, bool every_node_taken) {
  // vv_below_heads for every asked node at once: each op the walk takes carries one bit per
  // asked node, set when that node's deps reach it, and the bits each node would have in a walk
  // of its own decide what lies outside it. The walk ends where every op left is held by all.
  // A node asked once the walk takes it (every_node_taken) has, up to there, met only ops
  // outside it (they lie above it), as its own walk would: the least of their starts per peer
  // and the least of their lamports are what that walk found outside it so far.
  std::vector<AppDagNodeRef>& asked = room.asked;
  const std::uint64_t writes_at_start = node_writes_;
  const bool partly_stored = every_node_taken && !unparsed_vv_.lock()->empty();
  room.taken_runs.clear();
  for (const AppDagNodeRef& node : nodes) {
    // A root's version is empty; node_vv gives it without a walk.
    if (node && !node->vv && !node->deps.empty() && room.see(node.get())) asked.push_back(node);
  }
  if (asked.empty() && !every_node_taken) return true;
  std::vector<PeerID>& peers = room.peers;
  std::vector<Counter>& peer_ends = room.peer_ends;
  // The peers in ascending order, the order the versions are built in (nothing the walk takes
  // or gives follows a peer's place).
  std::vector<std::pair<PeerID, Counter>>& ends = room.ends;
  ends.assign(vv_.entries().begin(), vv_.entries().end());
  std::ranges::sort(ends);
  peers.clear();
  peer_ends.clear();
  for (const auto& [peer, end] : ends) {
    peers.push_back(peer);
    peer_ends.push_back(end);
  }
  const std::size_t peer_count = peers.size();
  // Every op pushed looks its peer up: by a table of twice the peers or more.
  std::vector<std::uint32_t>& peer_index = room.peer_index;
  const std::size_t peer_mask = std::bit_ceil(2 * peer_count + 1) - 1;
  const auto peer_home = [&](PeerID peer) {
    return static_cast<std::size_t>((peer * 0x9E37'79B9'7F4A'7C15ull) >> 40) & peer_mask;
  };
  peer_index.assign(peer_mask + 1, 0);
  for (std::size_t p = 0; p < peer_count; ++p) {
    std::size_t i = peer_home(peers[p]);
    while (peer_index[i] != 0) i = (i + 1) & peer_mask;
    peer_index[i] = static_cast<std::uint32_t>(p + 1);
  }
  const auto peer_at = [&](PeerID peer) -> std::size_t {
    for (std::size_t i = peer_home(peer); peer_index[i] != 0; i = (i + 1) & peer_mask) {
      if (peers[peer_index[i] - 1] == peer) return peer_index[i] - 1;
    }
    return peer_count;
  };
  std::size_t count = asked.size();
  std::size_t words = std::max<std::size_t>(1, (count + 63) / 64);
  // A peer's ops are taken in falling counter order (each depends on the one before it, of a
  // lower lamport), so once an asked node holds one, it holds every later one: what lies outside
  // it of that peer is what was taken before. Per asked node and peer: the end of the ops taken
  // on its side (0: none yet) and, set when it first holds one, the least start taken before
  // (kCounterMax: none). Per peer: the asked nodes that hold its ops from here on. Rows for
  // nodes asked later are added by doubling, in their first values.
  std::vector<Counter>& reached = room.reached;
  std::vector<Counter>& least_out = room.least_out;
  std::size_t rows = count;
  reached.assign(count * peer_count, 0);
  least_out.assign(count * peer_count, kCounterMax);
  // Per peer the least start of the nodes taken, and the counter taken last.
  std::vector<Counter>& least_taken = room.least_taken;
  std::vector<Counter>& last_taken = room.last_taken;
  least_taken.assign(peer_count, kCounterMax);
  last_taken.assign(peer_count, kCounterMax);
  std::vector<HeadWalkRoom::Slot>& slots = room.slots;
  std::vector<std::uint64_t>& bits = room.bits;  // `words` per slot
  // The ops waiting, the greatest (lamport, peer, counter) on top.
  std::vector<HeadWalkRoom::Queued>& heap = room.heap;
  std::vector<std::size_t>& free_slots = room.free_slots;
  bits.clear();
  heap.clear();
  free_slots.clear();
  const auto above = [](const HeadWalkRoom::Queued& x, const HeadWalkRoom::Queued& y) {
    return std::tie(x.lamport, x.peer, x.counter) < std::tie(y.lamport, y.peer, y.counter);
  };
  if (room.waiting.size() < peer_count) room.waiting.resize(peer_count);
  for (std::size_t p = 0; p < peer_count; ++p) room.waiting[p].clear();
  const auto waiting_at = [&](std::size_t p, Counter counter) {
    return std::ranges::lower_bound(room.waiting[p], counter, {},
                                    &std::pair<Counter, std::size_t>::first);
  };
  std::size_t not_all = 0;  // slots in the heap some asked node lacks
  // The words every asked node sets whole, and the bits of the one after them.
  std::size_t full_words = count / 64;
  std::uint64_t last_mask = (std::uint64_t{1} << (count % 64)) - 1;
  const auto all_set = [&](const std::uint64_t* b) {
    for (std::size_t w = 0; w < full_words; ++w) {
      if (b[w] != ~std::uint64_t{0}) return false;
    }
    return last_mask == 0 || b[full_words] == last_mask;
  };
  bool missing = false;
  // `held` null: held by none.
  const auto push = [&](const ID& id, const std::uint64_t* held) {
    const std::size_t p = peer_at(id.peer);
    if (p < peer_count) {
      const auto found = waiting_at(p, id.counter);
      if (found != room.waiting[p].end() && found->first == id.counter) {
        if (held == nullptr) return;
        std::uint64_t* b = bits.data() + found->second * words;
        const bool was = all_set(b);
        for (std::size_t w = 0; w < words; ++w) b[w] |= held[w];
        if (!was && all_set(b)) --not_all;
        return;
      }
    }
    AppDagNodeRef node = get(id);
    if (!node || id.counter < node->cnt || p == peer_count) {
      missing = true;
      return;
    }
    std::size_t slot = 0;
    if (free_slots.empty()) {
      slot = slots.size();
      slots.emplace_back();
      bits.resize(bits.size() + words);
    } else {
      slot = free_slots.back();
      free_slots.pop_back();
    }
    const Lamport lamport = node->lamport + static_cast<Lamport>(id.counter - node->cnt);
    slots[slot] = HeadWalkRoom::Slot{id, p, std::move(node)};
    std::uint64_t* b = bits.data() + slot * words;
    for (std::size_t w = 0; w < words; ++w) b[w] = held == nullptr ? 0 : held[w];
    if (!all_set(b)) ++not_all;
    room.waiting[p].insert(waiting_at(p, id.counter), {id.counter, slot});
    heap.push_back(HeadWalkRoom::Queued{lamport, id.peer, id.counter, slot});
    std::ranges::push_heap(heap, above);
  };
  frontiers_.for_each([&](const ID& id) { push(id, nullptr); });
  std::vector<std::uint64_t>& one = room.one;
  one.assign(words, 0);
  for (std::size_t i = 0; i < count && !missing; ++i) {
    std::ranges::fill(one, 0);
    one[i / 64] = std::uint64_t{1} << (i % 64);
    asked[i]->deps.for_each([&](const ID& id) { push(id, one.data()); });
  }
  std::vector<std::uint64_t>& held = room.held;
  std::vector<std::uint64_t>& holding = room.holding;  // `words` per peer
  held.assign(words, 0);
  holding.assign(peer_count * words, 0);
  std::size_t taken = 0;
  Lamport lowest_start = std::numeric_limits<Lamport>::max();
  // Where a walk giving every node it takes a version would stop with one op left, everything
  // below lies below that op: its node is where the branches met (the node a merge's search for
  // the split of the part above its base asks next, which would take a walk of its own from the
  // heads), and it costs one more op. Its version is what the walk took outside it, so its deps
  // are not pushed: the walk looks up (and loads) nothing more for it.
  bool met = false;
  const auto go_on = [&] {
    if (not_all > 0 || (!heap.empty() && heap.front().lamport >= lowest_start)) return true;
    if (!every_node_taken || met || heap.size() != 1 || taken >= budget) return false;
    const HeadWalkRoom::Slot& slot = slots[heap.front().slot];
    const AppDagNode& last = *slot.node;
    met = true;
    // The take must not end the walk unanswered (a peer's ops out of lamport order).
    const bool in_order =
        last_taken[slot.peer] == kCounterMax || slot.id.counter < last_taken[slot.peer];
    return in_order && !last.vv && !last.deps.empty() && !room.has_seen(&last);
  };
  while (!missing && go_on()) {
    if (++taken > budget) return false;
    std::ranges::pop_heap(heap, above);
    const std::size_t slot = heap.back().slot;
    heap.pop_back();
    const ID id = slots[slot].id;
    const std::size_t p = slots[slot].peer;
    const AppDagNodeRef node = std::move(slots[slot].node);
    // A peer's ops are taken in falling counter order: mostly the last of it waiting.
    std::vector<std::pair<Counter, std::size_t>>& peer_waiting = room.waiting[p];
    if (peer_waiting.back().first == id.counter) {
      peer_waiting.pop_back();
    } else {
      peer_waiting.erase(waiting_at(p, id.counter));
    }
    free_slots.push_back(slot);
    std::copy_n(bits.data() + slot * words, words, held.begin());
    if (!all_set(held.data())) --not_all;
    // A history whose lamports do not rise along a peer's counters breaks the order the walk
    // relies on: no versions from it.
    if (last_taken[p] != kCounterMax && id.counter >= last_taken[p]) return false;
    last_taken[p] = id.counter;
    // The asked nodes holding this op that held none of its peer's before: their end of the
    // peer, and everything of it taken before lies outside them. An op of the peer above it on
    // a node's side was taken before it and holds it.
    std::uint64_t* peer_holding = holding.data() + p * words;
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t first = held[w] & ~peer_holding[w]; first != 0; first &= first - 1) {
        const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(first));
        reached[i * peer_count + p] = id.counter + 1;
        least_out[i * peer_count + p] = least_taken[p];
      }
      peer_holding[w] |= held[w];
      held[w] |= peer_holding[w];
    }
    // Over a history part of which is stored, a run the walk takes whole may yet hold ops named
    // by a node below it not loaded yet, which a node taken later may hold: everything above
    // the start of every run taken is taken too.
    if (!all_set(held.data()) || partly_stored) {
      lowest_start = std::min(lowest_start, node->lamport);
    }
    least_taken[p] = std::min(least_taken[p], node->cnt);
    if (every_node_taken) room.taken_runs.emplace_back(id, node->cnt);
    if (every_node_taken && !node->vv && !node->deps.empty() && room.see(node.get())) {
      // Asked from here on: everything taken so far lies outside it.
      asked.push_back(node);
      lowest_start = std::min(lowest_start, node->lamport);
      ++count;
      full_words = count / 64;
      last_mask = (std::uint64_t{1} << (count % 64)) - 1;
      if (count > rows) {
        rows = std::max<std::size_t>(2 * rows, 16);
        reached.resize(rows * peer_count, 0);
        least_out.resize(rows * peer_count, kCounterMax);
      }
      if (count > words * 64) {
        // One more word for every op waiting and every peer, each row moved up in place.
        const auto widen = [&](std::vector<std::uint64_t>& v, std::size_t row_count) {
          v.resize(row_count * (words + 1));
          for (std::size_t s = row_count; s-- > 0;) {
            const auto from = v.begin() + static_cast<std::ptrdiff_t>(s * words);
            std::copy_backward(from, from + static_cast<std::ptrdiff_t>(words),
                               v.begin() + static_cast<std::ptrdiff_t>(s * (words + 1) + words));
            v[s * (words + 1) + words] = 0;
          }
        };
        widen(bits, slots.size());
        widen(holding, peer_count);
        ++words;
        held.push_back(0);
      }
      not_all = heap.size();  // every op waiting lacks it
      held[(count - 1) / 64] |= std::uint64_t{1} << ((count - 1) % 64);
    }
    if (!met) node->deps.for_each([&](const ID& dep) { push(dep, held.data()); });
  }
  if (missing) return false;
  // A node taken after others counts everything they took as lying outside it, which holds
  // where every op a dep names ends its run (as in a loaded history): no node's past then holds
  // ops inside the part of a run taken before it. A load on the way may cut a run the walk took
  // whole below the op it took it at (or one whose node a waiting op held from before the cut),
  // and a node taken later may hold the lower piece: no versions from such a walk.
  if (every_node_taken && node_writes_ != writes_at_start) {
    auto map = node_map_.lock();
    for (const auto& [id, start] : room.taken_runs) {
      const AppDagNodeRef* now = map->holding(id);
      if (now == nullptr || (*now)->cnt != start) return false;
    }
  }
  // A peer none of whose ops the walk took is held whole by every asked node (no op of it lies
  // outside any): its end is the heads' in every version. Only the peers taken are worked out
  // node by node. `row` holds a version's end of each peer.
  std::vector<Counter>& row = room.row;
  std::vector<std::size_t>& taken_peers = room.taken_peers;
  const bool by_mask = peer_count <= 64;
  row.resize(peer_count);
  taken_peers.clear();
  std::uint64_t untaken_present = 0;
  for (std::size_t p = 0; p < peer_count; ++p) {
    if (least_taken[p] != kCounterMax) {
      taken_peers.push_back(p);
      continue;
    }
    row[p] = peer_ends[p];
    if (by_mask && row[p] > 0) untaken_present |= std::uint64_t{1} << p;
  }
  const std::uint64_t all_present =
      peer_count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << peer_count) - 1;
  // Nodes versioned one after another mostly hold the same peers: a version holding the peers of
  // the one before takes the shape version_in_peer_order gave that one (the shape it looks at
  // first), without looking again.
  std::vector<Counter>& counters = room.counters;
  std::optional<std::uint64_t> shape_peers;  // the peers of the shape used last
  ImVersionVector::PeerOrderBatch batch(count, peer_count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t present = untaken_present;
    for (const std::size_t p : taken_peers) {
      // A peer whose ops it never held: all it took lies outside it.
      const Counter out =
          reached[i * peer_count + p] > 0 ? least_out[i * peer_count + p] : least_taken[p];
      const Counter have =
          out == kCounterMax ? peer_ends[p] : std::max(out, reached[i * peer_count + p]);
      row[p] = have;
      if (by_mask && have > 0) present |= std::uint64_t{1} << p;
    }
    if (by_mask && shape_peers == present) {
      std::span<const Counter> held_ends = row;
      if (present != all_present) {
        counters.clear();
        for (std::uint64_t left = present; left != 0; left &= left - 1) {
          counters.push_back(row[static_cast<std::size_t>(std::countr_zero(left))]);
        }
        held_ends = counters;
      }
      asked[i]->vv = batch.add(peer_order_shapes_[last_peer_order_shape_], held_ends);
      continue;
    }
    ends.clear();
    for (std::size_t p = 0; p < peer_count; ++p) {
      if (row[p] > 0) ends.emplace_back(peers[p], row[p]);
    }
    asked[i]->vv = version_in_peer_order(ends, &batch);
    const bool shaped = last_peer_order_shape_ < peer_order_shapes_.size() &&
                        std::ranges::equal(peer_order_shapes_[last_peer_order_shape_]->peers, ends,
                                           {}, {}, &std::pair<PeerID, Counter>::first);
    shape_peers = shaped ? std::optional<std::uint64_t>(present) : std::nullopt;
  }
  // A load on the way may have cut an asked node: the piece that now starts where it did has
  // the same first op, and so the same version.
  auto map = node_map_.lock();
  for (const AppDagNodeRef& node : asked) {
    const AppDagNodeRef now = map->find(node->id_start());
    if (now && now != node && !now->vv && now->deps == node->deps) now->vv = node->vv;
  }
  return true;
}

std::optional<VersionVector> AppDag::frontiers_to_vv(const Frontiers& frontiers) {
  if (frontiers == shallow_root_deps_) return shallow_since_vv_.to_vv();
  VersionVector out;
  for (const ID& id : frontiers.ids()) {
    AppDagNodeRef node = get(id);
    if (!node) return std::nullopt;
    out.merge_im(node_vv(node));
    const Counter end = clamped_counter_add(id.counter, 1);
    if (end > 0) out.extend_to(id.peer, end);
  }
  return out;
}

bool AppDag::is_closed_version(const VersionVector& vv) {
  // Each peer's last op in `vv` depending on nothing beyond it is enough: the frontiers are
  // those last ops less the ones others depend on, which add nothing.
  for (const auto& [peer, end] : vv.entries()) {
    if (end > vv_.get(peer)) return false;
  }
  if (!shallow_since_vv_.empty() || !shallow_root_deps_.empty()) {
    return is_closed_by_versions(vv);
  }
  // Every op beyond `vv` has a lamport at or above the least of its peers' first ops beyond it,
  // and every op depends on ops of lower lamport only: the walk down from the last ops goes no
  // further than that, so it costs the part of the history above `vv`, not all of it.
  Lamport lowest = std::numeric_limits<Lamport>::max();
  for (const auto& [peer, end] : vv_.entries()) {
    const Counter first_out = std::max<Counter>(vv.get(peer), 0);
    if (first_out >= end) continue;
    const AppDagNodeRef node = get(ID{peer, first_out});
    if (!node) return false;
    lowest = std::min(lowest, node->lamport + static_cast<Lamport>(first_out - node->cnt));
  }
  if (lowest == std::numeric_limits<Lamport>::max()) return true;  // it holds the whole DAG
  std::vector<ID> stack;
  for (const auto& [peer, end] : vv.entries()) {
    if (end > 0) stack.push_back(ID{peer, end - 1});
  }
  std::set<ID> expanded;
  while (!stack.empty()) {
    const ID id = stack.back();
    stack.pop_back();
    const AppDagNodeRef node = get(id);
    if (!node) return false;
    // The node's ops up to `id` lie in `vv`; what they depend on is its first op's deps.
    if (node->lamport <= lowest || !expanded.insert(node->id_start()).second) continue;
    if (node->vv) {
      bool beyond = false;
      node->vv->for_each([&](PeerID other, Counter other_end) {
        if (other_end > vv.get(other)) beyond = true;
      });
      if (beyond) return false;
      continue;
    }
    bool out = false;
    node->deps.for_each([&](const ID& dep) {
      if (dep.counter >= vv.get(dep.peer)) out = true;
      stack.push_back(dep);
    });
    if (out) return false;
    if (node->cnt > 0) stack.push_back(ID{node->peer, node->cnt - 1});
  }
  return true;
}

bool AppDag::is_closed_by_versions(const VersionVector& vv) {
  for (const auto& [peer, end] : vv.entries()) {
    if (end <= 0 || shallow_since_vv_.get(peer) >= end) continue;
    const AppDagNodeRef node = get(ID{peer, end - 1});
    if (!node) return false;
    for (const auto& [other, other_end] : node_vv(node).entries()) {
      if (other_end > vv.get(other)) return false;
    }
  }
  return true;
}

Frontiers AppDag::vv_to_frontiers(const VersionVector& vv) {
  if (vv.empty()) return {};
  Frontiers last_ids;
  for (const auto& [peer, end] : vv.entries()) {
    if (end <= 0 || shallow_since_vv_.get(peer) >= end) continue;
    last_ids.push(ID{peer, end - 1});
  }
  if (last_ids.empty()) return shallow_since_frontiers_;
  auto shrunk = shrink_frontiers(last_ids);
  if (!shrunk) internal_fault("frontiers of a version name an op not in the dag");
  return *std::move(shrunk);
}

std::expected<Frontiers, ID> AppDag::shrink_frontiers(const Frontiers& last_ids) {
  if (last_ids.len() <= 1) return last_ids;
  std::vector<IdFull> ids;
  for (const ID& id : last_ids.ids()) {
    AppDagNodeRef node = get(id);
    if (!node) return std::unexpected(id);
    check_invariant(id.counter >= node->cnt, "id.counter >= node.cnt");
    ids.push_back(
        {id.peer, id.counter, node->lamport + static_cast<Lamport>(id.counter - node->cnt)});
  }
  // The map form has no order of its own; a fixed one keeps the walks the same on every run.
  std::ranges::sort(ids, [](const IdFull& a, const IdFull& b) { return a.id() < b.id(); });
  std::ranges::stable_sort(ids, {}, &IdFull::lamport);
  std::vector<ID> accepted;
  for (auto candidate = ids.rbegin(); candidate != ids.rend(); ++candidate) {
    const bool reached = std::any_of(accepted.rbegin(), accepted.rend(), [&](const ID& from) {
      return travel_ancestors(from, *candidate);
    });
    if (!reached) accepted.push_back(candidate->id());
  }
  return Frontiers::from_ids(accepted);
}

std::optional<Lamport> AppDag::frontiers_to_next_lamport(const Frontiers& frontiers) {
  Lamport next = 0;
  for (const ID& id : frontiers.ids()) {
    AppDagNodeRef node = get(id);
    if (!node) return std::nullopt;
    check_invariant(id.counter >= node->cnt, "id.counter >= node.cnt");
    next = std::max(next, node->lamport + static_cast<Lamport>(id.counter - node->cnt) + 1);
  }
  return next;
}

bool AppDag::update_lamport_from_deps(Change& change) {
  Lamport lamport = change.lamport;
  for (const ID& dep : change.deps.ids()) {
    AppDagNodeRef node = get(dep);
    if (!node || dep.counter >= node->ctr_end()) return true;
    check_invariant(dep.counter >= node->cnt, "id.counter >= node.cnt");
    lamport = std::max(lamport, node->lamport + static_cast<Lamport>(dep.counter - node->cnt) + 1);
    change.lamport = lamport;
  }
  return false;
}

void AppDag::walk_ancestors(const ID& start, const std::function<bool(const AppDagNode&)>& visit) {
  AppDagNodeRef first = get(start);
  check_invariant(first != nullptr, "self.get(id).is_some()");
  auto lower = [](const AppDagNodeRef& a, const AppDagNodeRef& b) {
    return std::pair(a->lamport_last(), a->peer) < std::pair(b->lamport_last(), b->peer);
  };
  std::priority_queue<AppDagNodeRef, std::vector<AppDagNodeRef>, decltype(lower)> heap(lower);
  std::set<ID> visited{first->id_start()};
  heap.push(std::move(first));
  while (!heap.empty()) {
    AppDagNodeRef node = heap.top();
    heap.pop();
    if (!visit(*node)) return;
    for (const ID& dep : node->deps.ids()) {
      AppDagNodeRef dep_node = get(dep);
      if (!dep_node || !visited.insert(dep_node->id_start()).second) continue;
      heap.push(std::move(dep_node));
    }
  }
}

bool AppDag::travel_ancestors(const ID& start, const IdFull& target) {
  // A node whose version is known answers without the walk, which for an old target goes far
  // down the history (the frontiers of a version with an old peer's last op in it walk it for
  // each merge). A dependency names the last op of a node, so the nodes the walk reaches beyond
  // the start's own are those the version holds, whole. Nothing is loaded either way: a node's
  // version is computed from its loaded ancestors.
  if (const AppDagNodeRef node = get(start); node && (node->vv || node->flat)) {
    return node->contains(target.id()) ||
           (node->flat ? node->flat->includes_id(target.id()) : node->vv->includes_id(target.id()));
  }
  bool found = false;
  walk_ancestors(start, [&](const AppDagNode& node) {
    if (node.contains(target.id())) {
      found = true;
      return false;
    }
    return node.lamport_last() >= target.lamport;
  });
  return found;
}

bool AppDag::is_before_shallow_root(const Frontiers& frontiers) {
  if (shallow_since_vv_.empty()) return false;
  if (frontiers.empty()) return true;
  const std::vector<ID> ids = frontiers.ids();
  if (std::ranges::any_of(ids, [&](const ID& id) {
        return id.counter >= 0 && id.counter < shallow_since_vv_.get(id.peer);
      })) {
    return true;
  }
  if (std::ranges::any_of(ids,
                          [&](const ID& id) { return shallow_since_frontiers_.contains(id); })) {
    return !(frontiers == shallow_since_frontiers_);
  }
  return false;
}

bool AppDag::deps_before_shallow_root(const Frontiers& deps) {
  if (shallow_since_vv_.empty()) return false;
  if (deps.empty() || deps == shallow_root_deps_) return true;
  if (auto vv = frontiers_to_vv(deps)) {
    const auto order = vv->partial_cmp(shallow_since_vv_.to_vv());
    return !(order == VersionOrder::greater || order == VersionOrder::equal);
  }
  const std::vector<ID> ids = deps.ids();
  if (std::ranges::any_of(ids,
                          [&](const ID& id) { return shallow_since_frontiers_.contains(id); })) {
    return false;
  }
  return std::ranges::any_of(ids, [&](const ID& id) {
    return id.counter >= 0 && id.counter < shallow_since_vv_.get(id.peer);
  });
}

Frontiers AppDag::new_part_deps(const Change& change) {
  const Counter known = vv_.get(change.id.peer);
  if (known > change.id.counter) return Frontiers(ID{change.id.peer, known - 1});
  return change.deps;
}

void AppDag::insert_change(const Change& change, bool from_txn) {
  const PeerID peer = change.id.peer;
  const Counter counter = change.id.counter;
  const auto len = static_cast<Counter>(change.atom_len());
  if (from_txn) {
    check_invariant(pending_txn_node_ != nullptr, "self.pending_txn_node.take().is_some()");
    if (pending_txn_node_.use_count() == 1) {
      spare_txn_node_ = std::move(pending_txn_node_);
    }
    pending_txn_node_.reset();
    check_equal(vv_.get(peer), clamped_counter_add(counter, len));
  } else {
    frontiers_.update_on_new_change(ID{peer, clamped_counter_add(counter, len) - 1}, change.deps);
    check_invariant(pending_txn_node_ == nullptr, "self.pending_txn_node.is_none()");
    check_equal(vv_.get(peer), counter);
    const Counter end = clamped_counter_add(counter, len);
    if (end > 0) vv_.extend_to(peer, end);
  }
  if (len == 0) return;  // nothing to place in the DAG

  auto nodes = node_map_.lock();
  ++node_writes_;
  const std::optional<ID> single = change.deps.as_single();
  if (single && single->peer == peer) {
    AppDagNodeRef* last_at = nodes->last_at_or_below(peer);
    if (last_at == nullptr) internal_fault("the peer's last node is not loaded");
    AppDagNodeRef& last = *last_at;
    record_node_before_change(last->id_start(), last);
    if (!last->has_succ) {
      if (last->peer != peer) internal_fault("peer id is not the same");
      if (last->ctr_end() != counter) internal_fault("counter is not continuous");
      if (last->lamport + static_cast<Lamport>(last->len) != change.lamport) {
        internal_fault("lamport is not continuous");
      }
      const std::size_t grown_len =
          static_cast<std::size_t>(counter - last->cnt) + static_cast<std::size_t>(len);
      if (last.use_count() == 1) {
        // Nobody else holds the node (no walk, no checkpoint): grow it where it is, as a peer
        // typing along does commit after commit.
        const_cast<AppDagNode&>(*last).len = grown_len;  // NOLINT
      } else {
        AppDagNode grown = *last;
        grown.len = grown_len;
        grown.has_succ = false;
        last = share(std::move(grown));
      }
      return;
    }
  }
  AppDagNode node;
  node.deps = change.deps;
  node.peer = peer;
  node.len = static_cast<std::size_t>(len);
  node.cnt = counter;
  node.lamport = change.lamport;
  nodes->assign(share(std::move(node)));
  std::vector<ID> foreign_deps = change.deps.ids();
  std::erase_if(foreign_deps, [&](const ID& dep) { return dep.peer == peer; });
  if (!foreign_deps.empty()) link_deps_locked(*nodes, foreign_deps);
}

void AppDag::start_pending_txn_node(AppDagNode node) {
  if (spare_txn_node_ != nullptr && spare_txn_node_.use_count() == 1) {
    const_cast<AppDagNode&>(*spare_txn_node_) = std::move(node);  // NOLINT: held by nobody else
    pending_txn_node_ = std::move(spare_txn_node_);
    return;
  }
  spare_txn_node_.reset();
  pending_txn_node_ = share(std::move(node));
}

void AppDag::set_from_store(const VersionVector& vv, const Frontiers& frontiers) {
  check_invariant(vv_.empty(), "self.vv.is_empty()");
  *unparsed_vv_.lock() = vv;
  vv_ = vv;
  frontiers_ = frontiers;
}

void AppDag::set_shallow_start(const Frontiers& frontiers, const Frontiers& deps,
                               const VersionVector& vv) {
  shallow_since_frontiers_ = frontiers;
  shallow_root_deps_ = deps;
  shallow_since_vv_ = ImVersionVector::from_vv(vv);
}

void AppDag::begin_checkpoint() {
  DagSavedState state;
  state.frontiers = frontiers_;
  state.shallow_since_frontiers = shallow_since_frontiers_;
  state.shallow_root_deps = shallow_root_deps_;
  state.vv = vv_;
  state.unparsed_vv = *unparsed_vv_.lock();
  state.shallow_since_vv = shallow_since_vv_;
  state.pending_txn_node = pending_txn_node_;
  *saved_state_.lock() = std::move(state);
  undo_recording_ = !vv_.empty();
}

void AppDag::rollback_checkpoint() {
  undo_recording_ = false;
  std::optional<DagSavedState> taken = std::exchange(*saved_state_.lock(), std::nullopt);
  if (!taken) return;
  DagSavedState& saved = *taken;
  {
    auto nodes = node_map_.lock();
    ++node_writes_;
    for (const auto& [peer, end] : vv_.entries()) {
      const Counter from = saved.vv.get(peer);
      if (end <= from) continue;
      nodes->erase_starting_in(peer, from, end);
    }
    for (auto& [key, node] : saved.node_undo) {
      if (node) {
        nodes->assign(std::move(node));
      } else {
        nodes->erase(key);
      }
    }
    // The blocks loaded since the checkpoint go back to stored: their nodes (cut or not) lie
    // between the part loaded now and the part loaded then.
    const VersionVector unparsed_now = *unparsed_vv_.lock();
    for (const auto& [peer, then] : saved.unparsed_vv.entries()) {
      const Counter now = std::max<Counter>(unparsed_now.get(peer), 0);
      if (then <= now) continue;
      nodes->erase_starting_in(peer, now, then);
    }
  }
  frontiers_ = std::move(saved.frontiers);
  vv_ = std::move(saved.vv);
  shallow_since_frontiers_ = std::move(saved.shallow_since_frontiers);
  shallow_root_deps_ = std::move(saved.shallow_root_deps);
  shallow_since_vv_ = std::move(saved.shallow_since_vv);
  *unparsed_vv_.lock() = std::move(saved.unparsed_vv);
  {
    auto points = unhandled_dep_points_.lock();
    if (vv_.empty()) points->clear();
    for (auto it = saved.dep_set_undo.rbegin(); it != saved.dep_set_undo.rend(); ++it) {
      if (it->first == DepPointChange::inserted) {
        erase_point(*points, it->second);
      } else {
        insert_point(*points, it->second);
      }
    }
  }
  pending_txn_node_ = std::move(saved.pending_txn_node);
}

void AppDag::discard_checkpoint() {
  undo_recording_ = false;
  *saved_state_.lock() = std::nullopt;
}

}  // namespace vimo
