#include "vimo/oplog/dag_causal_iter.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>

#include "vimo/core/fault.h"

namespace vimo {
namespace {

// Ready IDs go onto the stack so that the next one taken is the emitted node's own peer's next
// stretch, then the others by ascending peer and counter.
template <class Stacked>
void push_ready(std::vector<Stacked>& stack, std::vector<Stacked>& ready,
                std::optional<PeerID> emitted) {
  if (ready.size() > 1) {
    auto key = [&](const Stacked& s) {
      return std::tuple(emitted && s.id.peer != *emitted, s.id.peer, s.id.counter);
    };
    const auto before = [&](const Stacked& a, const Stacked& b) { return key(a) > key(b); };
    // Mostly two (a node readies its peer's next and one other): one comparison.
    if (ready.size() == 2) {
      if (before(ready[1], ready[0])) std::swap(ready[0], ready[1]);
    } else {
      std::ranges::sort(ready, before);
    }
  }
  stack.insert(stack.end(), ready.begin(), ready.end());
  ready.clear();
}

// ID order, spelt out: the sorts of a walk's construction compare IDs hundreds of thousands of
// times over a whole history, and the defaulted comparison is not always inlined.
bool id_less(const ID& a, const ID& b) {
  return a.peer != b.peer ? a.peer < b.peer : a.counter < b.counter;
}

// `counts` (anything with an `entry` ID and a `slot`, the order met) by (entry, slot). The walk
// down each peer's stretches meets one peer's entries in one run, each above the one before, so
// ordering the runs by peer sorts them all; anything else takes the full sort, which gives the
// same order wherever the runs do (the keys are then all distinct).
template <class Count>
std::vector<Count> by_id(std::vector<Count> counts) {
  struct Run {
    PeerID peer = 0;
    std::size_t from = 0;
    std::size_t to = 0;
  };
  std::vector<Run> runs;
  bool in_runs = true;
  for (std::size_t i = 0; i < counts.size() && in_runs; ++i) {
    const ID& id = counts[i].entry;
    if (i == 0 || counts[i - 1].entry.peer != id.peer) {
      if (!runs.empty()) runs.back().to = i;
      runs.push_back(Run{id.peer, i, counts.size()});
    } else if (counts[i - 1].entry.counter >= id.counter) {
      in_runs = false;
    }
  }
  std::ranges::sort(runs, {}, &Run::peer);
  for (std::size_t i = 1; i < runs.size() && in_runs; ++i) {
    if (runs[i - 1].peer == runs[i].peer) in_runs = false;
  }
  if (!in_runs) {
    std::ranges::sort(counts, [](const Count& a, const Count& b) {
      return id_less(a.entry, b.entry) || (a.entry == b.entry && a.slot < b.slot);
    });
    return counts;
  }
  std::vector<Count> out;
  out.reserve(counts.size());
  for (const Run& run : runs) {
    out.insert(out.end(), counts.begin() + static_cast<std::ptrdiff_t>(run.from),
               counts.begin() + static_cast<std::ptrdiff_t>(run.to));
  }
  return out;
}

// Looks up the nodes of `target` down each peer's stretches, the peers in the reverse of the
// map's iteration, handing `visit` each stretch start and the node holding it. A peer whose
// stretches are all loaded is read as one run of the DAG's nodes rather than a lookup each (the
// nodes the lookups would give, while nothing is written).
template <class SpanOf, class Visit>
void look_up_in_walk_order(AppDag& dag, const SpanMap& target, const SpanOf& span_of,
                           const Visit& visit) {
  std::vector<ID> queue;
  for (const auto& [peer, span] : target) {
    if (span.content_len() > 0) queue.push_back(ID{peer, span.min()});
  }
  std::vector<AppDagNodeRef> run;
  std::size_t run_at = 0;
  std::uint64_t run_writes = 0;
  while (!queue.empty()) {
    const ID entry = queue.back();
    queue.pop_back();
    if (run_at == run.size() || run[run_at]->peer != entry.peer ||
        dag.node_writes() != run_writes) {
      const CounterSpan* span = span_of(entry.peer);
      run = dag.loaded_run(entry, span != nullptr ? span->norm_end() : entry.counter + 1);
      run_at = 0;
      run_writes = dag.node_writes();
    }
    AppDagNodeRef node;
    if (run_at < run.size() && run[run_at]->contains(entry)) {
      node = std::move(run[run_at++]);  // never read again
    } else {
      run.clear();
      run_at = 0;
      node = dag.get(entry);
    }
    check_invariant(node != nullptr, "node of a target id should be in dag");
    const std::int64_t last = std::min<std::int64_t>(
        static_cast<std::int64_t>(node->cnt) + static_cast<std::int64_t>(node->len) - 1,
        std::numeric_limits<Counter>::max());
    const CounterSpan& own = *span_of(entry.peer);
    if (static_cast<std::int64_t>(own.norm_end()) - 1 > last) {
      queue.push_back(ID{entry.peer, static_cast<Counter>(last + 1)});
    }
    visit(entry, std::move(node));
  }
}

// The node starts a search has met: a flat set probed linearly (a search meets hundreds of nodes
// and only asks whether it met one, where a tree allocates for each).
class MetStarts {
 public:
  // False when `start` was met already.
  bool insert(const ID& start) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    if (!place(start)) return false;
    ++count_;
    return true;
  }

 private:
  static constexpr Counter kEmpty = -1;  // no node starts below counter 0
  bool place(const ID& start) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<ID>()(start) & mask;; at = (at + 1) & mask) {
      if (slots_[at].counter == kEmpty) {
        slots_[at] = start;
        return true;
      }
      if (slots_[at] == start) return false;
    }
  }
  void grow() {
    std::vector<ID> old = std::exchange(
        slots_, std::vector<ID>(std::max<std::size_t>(256, 2 * slots_.size()), ID{0, kEmpty}));
    for (const ID& start : old) {
      if (start.counter != kEmpty) place(start);
    }
  }
  std::vector<ID> slots_;
  std::size_t count_ = 0;
};

}  // namespace

DagCausalIter::DagCausalIter(AppDag& dag, Frontiers start, const SpanMap& target,
                             std::optional<PeerID> after_peer)
    : dag_(&dag), frontier_(std::move(start)) {
  // The nodes are looked up in the order of this walk down each peer's stretches, which is the
  // order a lazily loaded DAG loads its blocks in (and so the order their texts enter the arena):
  // the map's own iteration order decides it. Later lookups by peer go to a flat copy.
  for (const auto& [peer, span] : target) spans_.emplace_back(peer, span);
  std::ranges::sort(spans_, {}, &std::pair<PeerID, CounterSpan>::first);
  for (std::size_t i = 0; i < spans_.size() && i < UINT16_MAX; ++i) {
    std::uint16_t& slot = span_slots_[span_slot(spans_[i].first)];
    if (slot == 0) slot = static_cast<std::uint16_t>(i + 1);
  }
  struct Count {
    ID entry;
    std::uint32_t waiting = 0;
    std::uint32_t slot = 0;  // the order met, which also indexes `looked_up`
  };
  std::vector<Count> counts;
  std::vector<AppDagNodeRef> looked_up;
  std::vector<std::pair<ID, std::uint32_t>> deps;  // (dependency, slot of the waiting entry)
  // Room for a walk of a few hundred stretches (a merge's) without regrowing.
  constexpr std::size_t kFirstRoom = 256;
  counts.reserve(kFirstRoom);
  looked_up.reserve(kFirstRoom);
  deps.reserve(2 * kFirstRoom);
  const std::uint64_t writes_before = dag.node_writes();
  look_up_in_walk_order(
      dag, target, [&](PeerID peer) { return span_of(peer); },
      [&](const ID& entry, AppDagNodeRef node) {
        const auto slot = static_cast<std::uint32_t>(counts.size());
        std::uint32_t waiting = 0;
        node->deps.for_each([&](const ID& dep) {
          const CounterSpan* span = span_of(dep.peer);
          if (span == nullptr) return;
          if (dep.counter < span->min() || dep.counter >= span->norm_end()) return;
          ++waiting;
          deps.emplace_back(dep, slot);
        });
        // The open transaction's node grows without a write to the loaded nodes.
        const bool keep = node->cnt == entry.counter && node != dag.pending_txn_node();
        counts.push_back(Count{entry, waiting, slot});
        looked_up.push_back(keep ? std::move(node) : nullptr);
      });
  // A node written while the entries were looked up (a load cutting a run met before) may no
  // longer be the one the DAG holds: then next() looks every node up again.
  const bool keep_nodes = dag.node_writes() == writes_before;
  node_writes_ = writes_before;
  // By ID, an ID met twice in the order met.
  counts = by_id(std::move(counts));
  entries_.reserve(counts.size());
  waiting_.reserve(counts.size());
  if (keep_nodes) nodes_.reserve(counts.size());
  std::vector<std::uint32_t> index_of_slot(counts.size());
  for (const Count& count : counts) {
    // An entry met twice keeps its last count, as a map keyed by it would.
    if (!entries_.empty() && entries_.back() == count.entry) {
      waiting_.back() = count.waiting;
    } else {
      entries_.push_back(count.entry);
      waiting_.push_back(count.waiting);
      if (keep_nodes) nodes_.push_back(std::move(looked_up[count.slot]));
    }
    index_of_slot[count.slot] = static_cast<std::uint32_t>(entries_.size() - 1);
  }
  // The edges by the entry whose stretch holds their dependency (a counting sort; a whole
  // history has two edges a node): an emitted node releases the edges of the entries it
  // overlaps. Their order does not matter: the entries they ready are sorted before they are
  // stacked. Each peer's entries start at its target span's start and a dependency lies inside
  // that span, so one entry of its peer holds it: found among that peer's entries alone.
  struct PeerRun {
    PeerID peer = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
  };
  std::vector<PeerRun> runs;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (runs.empty() || runs.back().peer != entries_[i].peer)
      runs.push_back({entries_[i].peer, i, i});
    runs.back().last = i + 1;
  }
  edges_.reserve(deps.size() + entries_.size());
  std::vector<std::uint32_t> group;
  group.reserve(deps.size() + entries_.size());
  edge_first_.assign(entries_.size() + 1, 0);
  for (const auto& [dep, slot] : deps) {
    edges_.push_back(Edge{dep, index_of_slot[slot]});
    const auto run = std::ranges::lower_bound(runs, dep.peer, {}, &PeerRun::peer);
    const bool has_run = run != runs.end() && run->peer == dep.peer;
    const auto from = entries_.begin() + (has_run ? run->first : 0);
    const auto to = entries_.begin() + (has_run ? run->last : 0);
    const auto it = std::upper_bound(from, to, dep.counter,
                                     [](Counter c, const ID& entry) { return c < entry.counter; });
    check_invariant(has_run && it != from, "a walk's dependency lies in one of its entries");
    group.push_back(static_cast<std::uint32_t>(it - 1 - entries_.begin()));
    ++edge_first_[group.back() + 1];
  }
  // Each entry of a peer also waits for the peer's previous entry, which holds that edge.
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i - 1].peer != entries_[i].peer) continue;
    ++waiting_[i];
    edges_.push_back(Edge{entries_[i - 1], static_cast<std::uint32_t>(i)});
    group.push_back(static_cast<std::uint32_t>(i - 1));
    ++edge_first_[i];
  }
  for (std::size_t k = 0; k < entries_.size(); ++k) edge_first_[k + 1] += edge_first_[k];
  {
    std::vector<Edge> by_entry(edges_.size());
    std::vector<std::uint32_t> next(edge_first_.begin(), edge_first_.end() - 1);
    for (std::size_t i = 0; i < edges_.size(); ++i) by_entry[next[group[i]]++] = edges_[i];
    edges_ = std::move(by_entry);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (waiting_[i] == 0) ready_.push_back(Stacked{entries_[i], static_cast<std::uint32_t>(i)});
  }
  // At the start no node was emitted: ascending peer and counter.
  push_ready(stack_, ready_, after_peer);
}

void DagCausalIter::look_up_all(AppDag& dag, const SpanMap& target) {
  // A lookup loads its peer's stored blocks, newest first, down to the one holding its ID, and
  // nothing of other peers, so the first lookup of each peer (its stretches start at the span's
  // start) loads all the later ones would. Below a shallow start a lookup loads nothing and a
  // later one may: there the walk's lookups are all made.
  if (dag.shallow_since_vv().empty()) {
    std::vector<ID> firsts;
    for (const auto& [peer, span] : target) {
      if (span.content_len() > 0) firsts.push_back(ID{peer, span.min()});
    }
    for (auto first = firsts.rbegin(); first != firsts.rend(); ++first) {
      check_invariant(dag.get(*first) != nullptr, "node of a target id should be in dag");
    }
    return;
  }
  look_up_in_walk_order(
      dag, target,
      [&](PeerID peer) -> const CounterSpan* {
        const auto it = target.find(peer);
        return it == target.end() ? nullptr : &it->second;
      },
      [](const ID&, const AppDagNodeRef&) {});
}

std::optional<DagCausalIter::Split> DagCausalIter::search_split(
    AppDag& dag, const std::vector<ID>& tops, const VersionVector& within, int limit,
    const std::function<std::optional<VersionVector>(const AppDagNodeRef&)>& splits,
    const std::function<bool()>& given_up) {
  const auto lower = [](const AppDagNodeRef& a, const AppDagNodeRef& b) {
    return std::pair(a->lamport_last(), a->peer) < std::pair(b->lamport_last(), b->peer);
  };
  // A priority queue's own steps, on a vector that the checks below can read.
  std::vector<AppDagNodeRef> heap;
  MetStarts seen;
  // Per peer, the counters of the node met last: most IDs pushed lie in one met already, which a
  // lookup gives again while the DAG writes no node. Flat, so that the check reads no node.
  struct Met {
    PeerID peer = 0;
    Counter from = 0;
    Counter end = 0;
  };
  std::vector<Met> last_met;
  const std::uint64_t writes = dag.node_writes();
  const auto push = [&](const ID& id) {
    if (id.counter < 0) return true;
    const auto met = std::ranges::find(last_met, id.peer, &Met::peer);
    if (met != last_met.end() && met->from <= id.counter && id.counter < met->end &&
        dag.node_writes() == writes) {
      return true;
    }
    AppDagNodeRef node = dag.get(id);
    if (!node || node == dag.pending_txn_node()) return false;
    if (met != last_met.end()) {
      *met = Met{node->peer, node->cnt, node->ctr_end()};
    } else {
      last_met.push_back(Met{node->peer, node->cnt, node->ctr_end()});
    }
    if (seen.insert(node->id_start())) {
      heap.push_back(std::move(node));
      std::ranges::push_heap(heap, lower);
    }
    return true;
  };
  for (const ID& top : tops) {
    if (!push(top)) return std::nullopt;
  }
  // Where N splits, every op of `within` other than N's lies below N, so at a lower lamport than
  // N's first op, or above it, at a higher one than its last. A node's ops in `within` (a prefix
  // of its run) cannot pass from below N to above it but through N, so they lie on one side:
  // above means the first op's lamport exceeds N's last one, below that the last one in
  // `within` is under N's first. A node met before N that lies in `within` whole has a last op
  // no lower than N's, so it lies above: the least first lamport of those rules N out at once.
  // The few met before N that cross the end of `within` (one a peer at most), and those still
  // queued (whose last ops are no higher than N's, so they lie below), are checked one by one.
  // Only a node that passes is asked `splits`, whose versions may cost a walk of the history.
  const auto last_within = [&](const AppDagNode& node) {
    const Counter end = std::min(node.ctr_end(), within.get(node.peer));
    return node.lamport + static_cast<Lamport>(end - 1 - node.cnt);
  };
  const auto meets_within = [&](const AppDagNode& node) {
    return node.cnt < within.get(node.peer);
  };
  Lamport lowest_first = std::numeric_limits<Lamport>::max();
  std::vector<AppDagNodeRef> crossing;  // met before, in part in `within`
  const auto may_split = [&](const AppDagNode& node) {
    if (node.lamport_last() >= lowest_first) return false;
    const auto one_side = [&](const AppDagNodeRef& other) {
      return !meets_within(*other) || other->lamport > node.lamport_last() ||
             last_within(*other) < node.lamport;
    };
    return std::ranges::all_of(crossing, one_side) && std::ranges::all_of(heap, one_side);
  };
  for (int looked_at = 0; !heap.empty(); ++looked_at) {
    if (looked_at >= limit) return std::nullopt;
    std::ranges::pop_heap(heap, lower);
    const AppDagNodeRef node = std::move(heap.back());
    heap.pop_back();
    if (node->ctr_end() <= within.get(node->peer)) {
      if (may_split(*node)) {
        if (std::optional<VersionVector> version = splits(node))
          return Split{node, *std::move(version)};
        if (given_up && given_up()) return std::nullopt;
      }
      lowest_first = std::min(lowest_first, node->lamport);
    } else if (meets_within(*node)) {
      crossing.push_back(node);
    }
    bool known = true;
    node->deps.for_each([&](const ID& dep) { known = push(dep) && known; });
    if (node->cnt > 0) known = push(ID{node->peer, node->cnt - 1}) && known;
    if (!known) return std::nullopt;
  }
  return std::nullopt;
}

DagCausalIter::SplitVersions::SplitVersions(AppDag& dag)
    : dag_(dag), whole_(dag.unparsed_vv().empty()) {}

std::optional<ImVersionVector> DagCausalIter::SplitVersions::operator()(const AppDagNodeRef& node) {
  if (declined_) return std::nullopt;
  std::optional<ImVersionVector> vv = whole_ ? dag_.node_vv(node) : dag_.node_vv_near_heads(node);
  declined_ = !vv;
  return vv;
}

std::optional<PeerID> DagCausalIter::last_peer(AppDag& dag, const VersionVector& closed,
                                               const std::vector<ID>& tops) {
  if (!dag.shallow_since_vv().empty()) return std::nullopt;
  SplitVersions version(dag);
  const auto splits = [&](const AppDagNodeRef& node) -> std::optional<VersionVector> {
    const std::optional<ImVersionVector> below = version(node);
    // The walk also orders each peer's ops: the node's version must hold its peer's earlier ones.
    if (!below || below->get(node->peer) != node->cnt) return std::nullopt;
    const ID last{node->peer, node->ctr_end() - 1};
    for (const auto& [peer, end] : closed.entries()) {
      if (peer == node->peer) continue;  // its peer's later ops follow it
      const Counter from = below->get(peer);
      if (from >= end) continue;
      const AppDagNodeRef next = dag.get(ID{peer, from});
      // An op above the node's last one has a higher lamport: checked before its version.
      if (!next || next->cnt != from || next->lamport <= node->lamport_last()) return std::nullopt;
      const std::optional<ImVersionVector> above = version(next);
      if (!above || !above->includes_id(last)) return std::nullopt;
    }
    return below->to_vv();
  };
  constexpr int kLookedAt = 512;
  // Once a version is declined no later node can answer: the search stops there rather than
  // meeting (and loading) up to its limit of nodes for nothing.
  const std::optional<Split> split =
      search_split(dag, tops, closed, kLookedAt, splits, [&] { return version.declined(); });
  if (!split || version.declined()) return std::nullopt;
  if (std::optional<PeerID> last = last_peer_from(dag, split->version, closed)) return last;
  DagCausalIter walk(dag, Frontiers(), VersionVector::diff_spans(split->version, closed).second);
  std::optional<PeerID> last;
  while (auto item = walk.next()) last = item->node->peer;
  return last;
}

std::optional<PeerID> DagCausalIter::last_peer_from(AppDag& dag, const VersionVector& below,
                                                    const VersionVector& closed) {
  // Each peer's part beyond `below`, a run of whole nodes (the walk's stretches), looked up as
  // the walk's construction looks them up (peers in the reverse of the map's order).
  struct Part {
    PeerID peer = 0;
    Counter from = 0;
    Counter end = 0;
    std::uint32_t first = 0;  // its stretches are [first, last)
    std::uint32_t last = 0;
  };
  std::vector<Part> parts;
  for (const auto& [peer, span] : VersionVector::diff_spans(below, closed).second) {
    if (span.content_len() > 0) parts.push_back(Part{peer, span.min(), span.norm_end()});
  }
  std::ranges::reverse(parts);
  // Per stretch, flat: its start and its node's lamport; the nodes are held only while their
  // deps are read.
  std::vector<ID> starts;
  std::vector<AppDagNodeRef> nodes;
  constexpr std::size_t kFirstRoom = 512;  // a merge's part above its split, without regrowing
  starts.reserve(kFirstRoom);
  nodes.reserve(kFirstRoom);
  for (Part& part : parts) {
    part.first = static_cast<std::uint32_t>(nodes.size());
    std::vector<AppDagNodeRef> run = dag.loaded_run(ID{part.peer, part.from}, part.end);
    std::size_t at_run = 0;
    for (Counter at = part.from; at < part.end;) {
      AppDagNodeRef node = at_run < run.size() && run[at_run]->contains(ID{part.peer, at})
                               ? std::move(run[at_run++])
                               : dag.get(ID{part.peer, at});
      if (!node || node->cnt != at || node == dag.pending_txn_node()) return std::nullopt;
      at = node->ctr_end();
      starts.push_back(node->id_start());
      nodes.push_back(std::move(node));
    }
    part.last = static_cast<std::uint32_t>(nodes.size());
  }
  std::ranges::sort(parts, {}, &Part::peer);
  const auto n = static_cast<std::uint32_t>(nodes.size());
  // The stretch holding `id`, when the walk covers it. A peer's deps mostly land in the stretch
  // its last one did or just above it (the stretches are read in counter order): tried first.
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> last_found(parts.size());
  for (std::size_t k = 0; k < parts.size(); ++k) last_found[k] = parts[k].first;
  const auto index_of = [&](const ID& id) -> std::uint32_t {
    std::size_t k = 0;
    while (k < parts.size() && parts[k].peer < id.peer) ++k;
    if (k == parts.size() || parts[k].peer != id.peer || id.counter < parts[k].from ||
        id.counter >= parts[k].end) {
      return kNone;
    }
    const Part& part = parts[k];
    std::uint32_t& hint = last_found[k];
    const auto holds = [&](std::uint32_t i) {
      return starts[i].counter <= id.counter &&
             (i + 1 == part.last || id.counter < starts[i + 1].counter);
    };
    if (holds(hint)) return hint;
    if (hint + 1 < part.last && holds(hint + 1)) return ++hint;
    const auto from = starts.begin() + part.first;
    const auto it = std::upper_bound(from, starts.begin() + part.last, id.counter,
                                     [](Counter c, const ID& start) { return c < start.counter; });
    hint = static_cast<std::uint32_t>(it - 1 - starts.begin());
    return hint;
  };
  // What each stretch waits on (its deps inside the walk, its peer's previous stretch), grouped
  // by the stretch waited on: the walk's edges.
  std::vector<std::uint32_t> waiting(n, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (waited on, waiter)
  edges.reserve(2 * static_cast<std::size_t>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    nodes[i]->deps.for_each([&](const ID& dep) {
      if (const std::uint32_t s = index_of(dep); s != kNone) edges.emplace_back(s, i);
    });
    if (i > 0 && starts[i - 1].peer == starts[i].peer) edges.emplace_back(i - 1, i);
  }
  nodes.clear();
  std::vector<std::uint32_t> waiter_first(static_cast<std::size_t>(n) + 1, 0);
  for (const auto& [source, waiter] : edges) {
    ++waiter_first[source + 1];
    ++waiting[waiter];
  }
  for (std::uint32_t i = 0; i < n; ++i) waiter_first[i + 1] += waiter_first[i];
  std::vector<std::uint32_t> waiters(edges.size());
  {
    std::vector<std::uint32_t> next(waiter_first.begin(), waiter_first.end() - 1);
    for (const auto& [source, waiter] : edges) waiters[next[source]++] = waiter;
  }
  // The walk's own steps over them: each stretch is readied once, when its last edge is
  // released, and stacked as the walk stacks it.
  std::vector<Stacked> stack;
  std::vector<Stacked> ready;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (waiting[i] == 0) ready.push_back(Stacked{starts[i], i});
  }
  push_ready(stack, ready, std::nullopt);
  std::optional<PeerID> last;
  while (!stack.empty()) {
    const std::uint32_t at = stack.back().at;
    stack.pop_back();
    last = starts[at].peer;
    for (std::uint32_t k = waiter_first[at]; k < waiter_first[at + 1]; ++k) {
      const std::uint32_t w = waiters[k];
      if (--waiting[w] == 0) ready.push_back(Stacked{starts[w], w});
    }
    push_ready(stack, ready, last);
  }
  return last;
}

CounterSpan* DagCausalIter::span_of(PeerID peer) {
  if (const std::uint16_t slot = span_slots_[span_slot(peer)];
      slot != 0 && spans_[slot - 1].first == peer) {
    return &spans_[slot - 1].second;
  }
  const auto it =
      std::ranges::lower_bound(spans_, peer, {}, &std::pair<PeerID, CounterSpan>::first);
  if (it == spans_.end() || it->first != peer) return nullptr;
  return &it->second;
}

std::optional<std::size_t> DagCausalIter::entry_index(const ID& id) const {
  const auto it = std::ranges::lower_bound(entries_, id, id_less);
  if (it == entries_.end() || *it != id) return std::nullopt;
  return static_cast<std::size_t>(it - entries_.begin());
}

AppDagNodeRef DagCausalIter::node_at(const ID& id, std::optional<std::size_t> at) const {
  if (at && !nodes_.empty() && nodes_[*at] && dag_->node_writes() == node_writes_) {
    return nodes_[*at];
  }
  return dag_->get(id);
}

std::optional<DagCausalIter::Item> DagCausalIter::next() {
  while (!stack_.empty()) {
    const ID id = stack_.back().id;
    const std::uint32_t stacked_at = stack_.back().at;
    stack_.pop_back();
    CounterSpan* span_at = span_of(id.peer);
    if (span_at == nullptr) internal_fault("a ready id's peer has no target span");
    CounterSpan& span = *span_at;
    if (id.counter != span.min()) continue;
    const std::optional<std::size_t> here =
        stacked_at == kNoEntry ? std::nullopt : std::optional<std::size_t>(stacked_at);
    AppDagNodeRef node = node_at(id, here);
    check_invariant(node != nullptr, "node of a target id should be in dag");
    const Counter from = std::max<Counter>(span.min() - node->cnt, 0);
    const Counter to = std::min(node->ctr_end(), span.norm_end()) - node->cnt;
    if (from >= to) continue;
    span.set_start(node->cnt + to);
    if (span.content_len() > 0) {
      const ID rest{id.peer, span.min()};
      // Mostly the peer's next entry.
      const std::optional<std::size_t> at =
          here && *here + 1 < entries_.size() && entries_[*here + 1] == rest ? *here + 1
                                                                             : entry_index(rest);
      const bool waits = at && waiting_[*at] > 0;
      if (!waits && std::ranges::find(stack_, rest, &Stacked::id) == stack_.end()) {
        stack_.push_back(Stacked{rest, at ? static_cast<std::uint32_t>(*at) : kNoEntry});
      }
    }
    frontier_ = Frontiers(ID{node->peer, node->cnt + to - 1});
    // The edges into the emitted node's ops are released, once each: those of the entries the
    // node overlaps (mostly the one it starts), less any outside it.
    const ID start = node->id_start();
    const Counter end = node->ctr_end();
    std::size_t k = 0;
    if (here && entries_[*here] == start) {
      k = *here;
    } else {
      auto it = std::ranges::upper_bound(entries_, start, id_less);
      if (it != entries_.begin() && (it - 1)->peer == start.peer) --it;
      k = static_cast<std::size_t>(it - entries_.begin());
    }
    for (; k < entries_.size() && entries_[k].peer == start.peer && entries_[k].counter < end;
         ++k) {
      for (std::uint32_t e = edge_first_[k]; e < edge_first_[k + 1]; ++e) {
        Edge& edge = edges_[e];
        if (edge.dep.counter < start.counter || edge.dep.counter >= end) continue;
        if (std::exchange(edge.done, true)) continue;
        std::uint32_t& count = waiting_[edge.waiter];
        if (count > 0 && --count == 0)
          ready_.push_back(Stacked{entries_[edge.waiter], edge.waiter});
      }
    }
    push_ready(stack_, ready_, node->peer);
    return Item{std::move(node), static_cast<std::size_t>(from), static_cast<std::size_t>(to)};
  }
  return std::nullopt;
}

}  // namespace vimo
