#include "vimo/oplog/ancestors.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vimo/core/fault.h"

namespace vimo {
namespace {

DagSpanEntry entry_through(const AppDagNode& node, const ID& id) {
  return {node.deps, node.peer, node.cnt, static_cast<std::size_t>(id.counter - node.cnt) + 1,
          node.lamport};
}

std::optional<DagSpanEntry> entry_of(AppDag& dag, const ID& id) {
  AppDagNodeRef node = dag.get(id);
  if (!node) return std::nullopt;
  return entry_through(*node, id);
}

// Which walk reached an entry; a shared entry was reached by both and ranks highest.
enum class Side : std::uint8_t { from = 0, to = 1, shared = 2 };

struct MeetEntry {
  DagSpanEntry range;
  Side side = Side::from;
  std::vector<ID> origins;
};

bool meet_below(const MeetEntry& a, const MeetEntry& b) {
  if (DagSpanEntry::ranks_below(a.range, b.range)) return true;
  if (DagSpanEntry::ranks_below(b.range, a.range)) return false;
  if (a.side != b.side) return a.side < b.side;
  return std::ranges::lexicographical_compare(a.origins, b.origins);
}

// The items stay in place in a pool and the heap orders their indices: an entry carries its
// deps and origins, and a walk pops and pushes back most entries many times (each pop shortens
// one), where a heap of the entries themselves moves each of them about log n times a step.
// The heap algorithms make the same comparisons and moves on the indices as they would on the
// items, so the items come out in the same order.
template <class T, class Less>
class MaxHeap {
 public:
  explicit MaxHeap(Less less) : less_(less) {}
  void push(T value) {
    std::uint32_t at = 0;
    if (free_.empty()) {
      at = static_cast<std::uint32_t>(pool_.size());
      pool_.push_back(std::move(value));
    } else {
      at = free_.back();
      free_.pop_back();
      pool_[at] = std::move(value);
    }
    order_.push_back(at);
    std::ranges::push_heap(order_, below());
  }
  T pop() {
    std::ranges::pop_heap(order_, below());
    const std::uint32_t at = order_.back();
    order_.pop_back();
    free_.push_back(at);
    return std::move(pool_[at]);
  }
  const T& top() const { return pool_[order_.front()]; }
  // Visits the items in the order a heap of the items would hold them.
  template <class Visit>
  void for_each(Visit visit) const {
    for (const std::uint32_t at : order_) visit(pool_[at]);
  }
  bool empty() const { return order_.empty(); }

 private:
  auto below() const {
    return [this](std::uint32_t a, std::uint32_t b) { return less_(pool_[a], pool_[b]); };
  }

  std::vector<T> pool_;
  std::vector<std::uint32_t> free_;   // pool slots popped
  std::vector<std::uint32_t> order_;  // pool slots, a heap by less_
  Less less_;
};

// Shortens a popped stretch that is not the meeting point yet: to the competing entry's last op
// of the same peer, or to what lies above the competing entry's last Lamport.
std::size_t shortened_len(const DagSpanEntry& entry, const DagSpanEntry& top) {
  if (top.lamport_last() < entry.lamport) return 1;
  return std::min<std::size_t>(entry.len - 1, top.lamport_last() - entry.lamport + 1);
}

struct SearchResult {
  Frontiers candidates;
  std::vector<ID> recorded;
  bool missing_dep = false;
  bool to_only = true;
  bool single_ids = true;
  // The walk stopped early: an ID it would still record lies outside the history of the reduced
  // candidates (`reduced`), so the recorded IDs cannot all lie there; `recorded` is incomplete.
  bool apart = false;
  std::optional<Frontiers> reduced;
};

Frontiers reduce_candidates(AppDag& dag, const Frontiers& candidates);

void record(SearchResult& out, const MeetEntry& entry) {
  if (entry.origins.empty()) {
    out.recorded.push_back(entry.range.id_last());
  } else {
    out.recorded.insert(out.recorded.end(), entry.origins.begin(), entry.origins.end());
  }
}

std::vector<DagSpanEntry> ranges_or_fault(AppDag& dag, const Frontiers& frontiers,
                                          const char* message) {
  auto ranges = frontiers_dag_nodes(dag, frontiers);
  if (!ranges) internal_fault(message);
  return *std::move(ranges);
}

// What the caller of general_search reads: the candidates alone, or also what decides whether
// they are the meet (the recorded IDs, the side flags).
enum class SearchGoal : std::uint8_t { candidates, meet };

// The walk goes on below the meeting point until a single stretch is left, to learn the IDs it
// records there; on a long history that walks far below the concurrent part. Once the heap holds
// one side's entries alone, no shared entry can form, so the candidates are final. Every origin
// such an entry carries then ends up recorded (merges and expansions pass origins on, a root or
// the last entry records them), unless a dependency is missing; either way the search's caller
// rejects the candidates as the meet when one of those origins lies outside their history. The
// walk stops there when `walk` allows and no lookup can load a stored block, or its loads are
// known to store no text (the order blocks load in reaches the arena, so otherwise the lookups the
// rest of the walk makes must not be skipped).
SearchResult general_search(AppDag& dag, const Frontiers& from, const Frontiers& to,
                            SearchGoal goal, MeetWalk walk) {
  bool settle = walk != MeetWalk::to_end;
  const bool quiet_loads = walk == MeetWalk::until_known_quiet_loads;
  SearchResult out;
  out.single_ids = from.len() == 1 && to.len() == 1;
  MaxHeap<MeetEntry, decltype(&meet_below)> heap(&meet_below);
  std::array<std::size_t, 3> on_side{};  // heap entries by side
  const auto push = [&](MeetEntry e) {
    ++on_side[static_cast<std::size_t>(e.side)];
    heap.push(std::move(e));
  };
  const auto pop = [&] {
    MeetEntry e = heap.pop();
    --on_side[static_cast<std::size_t>(e.side)];
    return e;
  };
  auto push_side = [&](const Frontiers& frontiers, Side side) {
    for (DagSpanEntry& range : ranges_or_fault(dag, frontiers, "frontiers should be in dag")) {
      std::vector<ID> origins;
      if (frontiers.len() >= 2) origins.push_back(range.id_last());
      push({std::move(range), side, std::move(origins)});
    }
  };
  push_side(from, Side::from);
  push_side(to, Side::to);

  // Looked at once the heap is one-sided, and again when an expansion gives entries new origins.
  bool look = settle;
  // Whether the rest of the walk can be skipped (see above); true stops it.
  const auto settled = [&] {
    if (on_side[static_cast<std::size_t>(Side::shared)] != 0 ||
        (on_side[static_cast<std::size_t>(Side::from)] != 0 &&
         on_side[static_cast<std::size_t>(Side::to)] != 0)) {
      return false;
    }
    look = false;
    if (!quiet_loads && !dag.unparsed_vv().empty()) {
      settle = false;  // a lookup may load from now on: the walk makes all of them
      return false;
    }
    if (goal == SearchGoal::candidates) return true;
    std::vector<ID> origins;
    heap.for_each([&](const MeetEntry& e) {
      for (const ID& id : e.origins) {
        if (std::ranges::find(origins, id) == origins.end()) origins.push_back(id);
      }
    });
    if (origins.empty()) return false;
    Frontiers reduced = reduce_candidates(dag, out.candidates);
    for (const ID& id : origins) {
      if (!frontiers_include_ids(dag, reduced, std::span<const ID>(&id, 1))) {
        out.apart = true;
        out.reduced = std::move(reduced);
        return true;
      }
    }
    return false;
  };

  while (!heap.empty()) {
    if (look && settled()) break;
    MeetEntry entry = pop();
    while (!heap.empty() && heap.top().range.peer == entry.range.peer &&
           heap.top().range.ctr_last() == entry.range.ctr_last()) {
      MeetEntry other = pop();
      if (other.side != entry.side) entry.side = Side::shared;
      for (const ID& id : other.origins) {
        if (std::ranges::find(entry.origins, id) == entry.origins.end()) {
          entry.origins.push_back(id);
        }
      }
    }
    if (entry.side == Side::shared) {
      out.candidates.push(entry.range.id_last());
      continue;
    }
    if (heap.empty()) {
      record(out, entry);
      break;
    }
    if (entry.side == Side::from) out.to_only = false;
    const MeetEntry& top = heap.top();
    const Counter top_last = top.range.ctr_last();
    if (top.range.peer == entry.range.peer && top_last >= entry.range.cnt &&
        top_last < entry.range.ctr_last() && top.side != entry.side) {
      entry.range.len = static_cast<std::size_t>(top_last - entry.range.cnt) + 1;
      push(std::move(entry));
    } else if (entry.range.len > 1) {
      entry.range.len = shortened_len(entry.range, top.range);
      push(std::move(entry));
    } else {
      auto deps = frontiers_dag_nodes(dag, entry.range.deps);
      out.single_ids = false;
      if (!deps) {
        out.missing_dep = true;
      } else if (deps->empty()) {
        record(out, entry);
      } else {
        const bool several = deps->size() >= 2;
        if (entry.origins.empty() && several) look = settle;
        for (DagSpanEntry& dep : *deps) {
          std::vector<ID> origins = entry.origins;
          if (origins.empty() && several) origins.push_back(dep.id_last());
          push({std::move(dep), entry.side, std::move(origins)});
        }
      }
    }
  }
  return out;
}

// Whether a walk down from `start` reaches `target` (a stretch's last op).
bool reaches(AppDag& dag, const DagSpanEntry& start, const DagSpanEntry& target) {
  const ID goal = target.id_last();
  std::vector<DagSpanEntry> stack{start};
  std::set<ID> visited;
  while (!stack.empty()) {
    DagSpanEntry range = std::move(stack.back());
    stack.pop_back();
    if (range.lamport_last() < target.lamport_last()) continue;
    if (!visited.insert(ID{range.peer, range.cnt}).second) continue;
    if (range.contains(goal)) return true;
    for (DagSpanEntry& dep : ranges_or_fault(dag, range.deps, "meet candidates should be in dag")) {
      stack.push_back(std::move(dep));
    }
  }
  return false;
}

Frontiers reduce_candidates(AppDag& dag, const Frontiers& candidates) {
  if (candidates.len() <= 1) return candidates;
  std::vector<DagSpanEntry> ranges =
      ranges_or_fault(dag, candidates, "meet candidates should be in dag");
  std::ranges::sort(ranges, [](const DagSpanEntry& a, const DagSpanEntry& b) {
    return std::pair(a.lamport_last(), a.peer) < std::pair(b.lamport_last(), b.peer);
  });
  std::vector<DagSpanEntry> accepted;
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    const bool dropped = std::any_of(accepted.rbegin(), accepted.rend(),
                                     [&](const DagSpanEntry& a) { return reaches(dag, a, *it); });
    if (!dropped) accepted.push_back(*it);
  }
  std::vector<ID> ids;
  for (const DagSpanEntry& range : accepted) ids.push_back(range.id_last());
  return Frontiers::from_ids(ids);
}

// With a `from` of several IDs, whether `to` only adds history on top of all of `from`.
bool extends_whole_from(AppDag& dag, const Frontiers& from, const Frontiers& to) {
  const std::optional<VersionVector> from_vv = dag.frontiers_to_vv(from);
  if (!from_vv) return false;
  const std::vector<ID> from_ids = from.ids();
  std::vector<DagSpanEntry> stack;
  for (const ID& id : to.ids()) {
    if (from.contains(id) || from_vv->includes_id(id)) continue;
    auto range = entry_of(dag, id);
    if (!range) return false;
    stack.push_back(std::move(*range));
  }
  std::set<ID> visited;
  while (!stack.empty()) {
    DagSpanEntry range = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(ID{range.peer, range.cnt}).second) continue;
    auto deps = frontiers_dag_nodes(dag, range.deps);
    if (!deps) return false;
    Frontiers inside;
    bool all_inside = true;
    for (DagSpanEntry& dep : *deps) {
      const ID last = dep.id_last();
      if (from.contains(last) || from_vv->includes_id(last)) {
        inside.push(last);
      } else {
        all_inside = false;
        stack.push_back(std::move(dep));
      }
    }
    if (all_inside && !(inside == from) && !frontiers_include_ids(dag, inside, from_ids)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Counter DagSpanEntry::ctr_last() const {
  const std::int64_t last = static_cast<std::int64_t>(cnt) + static_cast<std::int64_t>(len) - 1;
  return static_cast<Counter>(std::min<std::int64_t>(last, std::numeric_limits<Counter>::max()));
}

bool DagSpanEntry::ranks_below(const DagSpanEntry& a, const DagSpanEntry& b) {
  if (a.lamport_last() != b.lamport_last()) return a.lamport_last() < b.lamport_last();
  if (a.peer != b.peer) return a.peer < b.peer;
  return a.len > b.len;
}

std::optional<std::vector<DagSpanEntry>> frontiers_dag_nodes(AppDag& dag,
                                                             const Frontiers& frontiers) {
  std::vector<DagSpanEntry> out;
  out.reserve(frontiers.len());
  for (const ID& id : frontiers.ids()) {
    auto entry = entry_of(dag, id);
    if (!entry) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<std::vector<DagSpanEntry>> span_predecessors(AppDag& dag, const DagSpanEntry& entry) {
  auto out = frontiers_dag_nodes(dag, entry.deps);
  if (!out) return std::nullopt;
  if (entry.cnt > 0) {
    const ID previous{entry.peer, entry.cnt - 1};
    const bool covered =
        std::ranges::any_of(*out, [&](const DagSpanEntry& e) { return e.contains(previous); });
    if (!covered) {
      if (auto prev = entry_of(dag, previous)) out->push_back(std::move(*prev));
    }
  }
  return out;
}

std::pair<std::optional<Frontiers>, DiffMode> find_common_ancestor(AppDag& dag,
                                                                   const Frontiers& from,
                                                                   const Frontiers& to,
                                                                   MeetWalk walk) {
  if (to.empty()) return {Frontiers(), DiffMode::checkout};
  if (from.empty()) {
    if (to.len() >= 2) return {Frontiers(), DiffMode::import_greater_updates};
    AppDagNodeRef node = dag.get(*to.as_single());
    check_invariant(node != nullptr, "to should be in dag");
    while (true) {
      if (node->deps.empty()) return {Frontiers(), DiffMode::linear};
      const std::optional<ID> dep = node->deps.as_single();
      if (!dep) return {Frontiers(), DiffMode::import_greater_updates};
      node = dag.get(*dep);
      if (!node) return {Frontiers(), DiffMode::import_greater_updates};
    }
  }
  const std::optional<ID> from_id = from.as_single();
  const std::optional<ID> to_id = to.as_single();
  if (from_id && to_id && from_id->peer == to_id->peer) {
    AppDagNodeRef from_node = dag.get(*from_id);
    AppDagNodeRef to_node = dag.get(*to_id);
    check_invariant(from_node && to_node, "from and to should be in dag");
    if (from_node->id_start() == to_node->id_start()) {
      const ID earlier = std::min(*from_id, *to_id);
      return {Frontiers(earlier),
              from_id->counter < to_id->counter ? DiffMode::linear : DiffMode::checkout};
    }
    const std::optional<ID> from_dep = from_node->deps.as_single();
    if (from_dep && to_node->contains(*from_dep)) return {to, DiffMode::checkout};
    const std::optional<ID> to_dep = to_node->deps.as_single();
    if (to_dep && from_node->contains(*to_dep)) return {from, DiffMode::linear};
  }

  const SearchResult search = general_search(dag, from, to, SearchGoal::meet, walk);
  const Frontiers result =
      search.reduced ? *search.reduced : reduce_candidates(dag, search.candidates);
  if (!search.apart && !search.missing_dep && frontiers_include_ids(dag, result, search.recorded)) {
    if (result == from || search.to_only) {
      if (from.len() >= 2 && !extends_whole_from(dag, from, to)) {
        return {std::nullopt, DiffMode::checkout};
      }
      return {result, search.single_ids ? DiffMode::linear : DiffMode::import_greater_updates};
    }
    return {result, DiffMode::checkout};
  }
  if (result.empty()) return {std::nullopt, DiffMode::checkout};
  const std::vector<ID> ids = result.ids();
  if (std::ranges::any_of(ids, [&](const ID& id) { return id_has_missing_deps(dag, id); })) {
    return {result, DiffMode::checkout};
  }
  return {std::nullopt, DiffMode::checkout};
}

Frontiers find_common_ancestor_exact(AppDag& dag, const Frontiers& from, const Frontiers& to,
                                     MeetWalk walk) {
  if (from.empty() || to.empty()) return {};
  const SearchResult search = general_search(dag, from, to, SearchGoal::candidates, walk);
  return reduce_candidates(dag, search.candidates);
}

Frontiers find_single_common_ancestor(AppDag& dag, const Frontiers& left, const Frontiers& right) {
  MaxHeap<DagSpanEntry, decltype(&DagSpanEntry::ranks_below)> heap(&DagSpanEntry::ranks_below);
  for (const Frontiers* side : {&left, &right}) {
    auto entries = frontiers_dag_nodes(dag, *side);
    if (!entries) return {};
    for (DagSpanEntry& entry : *entries) heap.push(std::move(entry));
  }
  if (heap.empty()) return {};
  while (true) {
    DagSpanEntry entry = heap.pop();
    if (heap.empty()) return Frontiers(entry.id_last());
    while (!heap.empty() && heap.top().peer == entry.peer &&
           heap.top().ctr_last() == entry.ctr_last()) {
      heap.pop();
    }
    if (heap.empty()) return Frontiers(entry.id_last());
    const DagSpanEntry& top = heap.top();
    const Counter top_last = top.ctr_last();
    if (top.peer == entry.peer && top_last >= entry.cnt && top_last < entry.ctr_last()) {
      entry.len = static_cast<std::size_t>(top_last - entry.cnt) + 1;
      heap.push(std::move(entry));
    } else if (entry.len > 1) {
      entry.len = shortened_len(entry, top);
      heap.push(std::move(entry));
    } else {
      auto preds = span_predecessors(dag, entry);
      if (!preds || preds->empty()) return {};
      for (DagSpanEntry& pred : *preds) heap.push(std::move(pred));
    }
  }
}

bool frontiers_include_ids(AppDag& dag, const Frontiers& frontiers, std::span<const ID> ids) {
  if (ids.empty()) return true;
  std::vector<IdFull> targets;
  for (const ID& id : ids) {
    auto entry = entry_of(dag, id);
    if (!entry) return false;
    targets.push_back({id.peer, id.counter, entry->lamport_last()});
  }
  auto min_lamport = [&] { return std::ranges::min(targets, {}, &IdFull::lamport).lamport; };
  Lamport lowest = min_lamport();
  std::vector<DagSpanEntry> stack;
  for (const ID& id : frontiers.ids()) {
    if (auto entry = entry_of(dag, id)) stack.push_back(std::move(*entry));
  }
  std::set<ID> visited;
  while (!stack.empty()) {
    DagSpanEntry entry = std::move(stack.back());
    stack.pop_back();
    const auto before = targets.size();
    std::erase_if(targets, [&](const IdFull& t) { return entry.contains(t.id()); });
    if (targets.empty()) return true;
    if (targets.size() != before) lowest = min_lamport();
    if (entry.lamport_last() < lowest || !visited.insert(ID{entry.peer, entry.cnt}).second) {
      continue;
    }
    if (auto preds = span_predecessors(dag, entry)) {
      for (DagSpanEntry& pred : *preds) stack.push_back(std::move(pred));
    }
  }
  return false;
}

bool id_has_missing_deps(AppDag& dag, const ID& id) {
  AppDagNodeRef node = dag.get(id);
  if (!node) return true;
  const std::vector<ID> deps = node->deps.ids();
  return std::ranges::any_of(deps, [&](const ID& dep) { return dag.get(dep) == nullptr; });
}

}  // namespace vimo
