#include "vimo/oplog/dag_causal_iter.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "vimo/core/fault.h"

namespace vimo {
namespace {

// Ready IDs go onto the stack so that the next one taken is the emitted node's own peer's next
// stretch, then the others by ascending peer and counter.
void push_ready(std::vector<ID>& stack, std::vector<ID> ready, std::optional<PeerID> emitted) {
  auto key = [&](const ID& id) {
    return std::tuple(emitted && id.peer != *emitted, id.peer, id.counter);
  };
  std::ranges::sort(ready, [&](const ID& a, const ID& b) { return key(a) > key(b); });
  stack.insert(stack.end(), ready.begin(), ready.end());
}

}  // namespace

DagCausalIter::DagCausalIter(AppDag& dag, Frontiers start, SpanMap target)
    : dag_(&dag), frontier_(std::move(start)), target_(std::move(target)) {
  std::vector<ID> queue;
  for (const auto& [peer, span] : target_) {
    if (span.content_len() > 0) queue.push_back(ID{peer, span.min()});
  }
  while (!queue.empty()) {
    const ID entry = queue.back();
    queue.pop_back();
    AppDagNodeRef node = dag.get(entry);
    check_invariant(node != nullptr, "node of a target id should be in dag");
    std::size_t waiting = 0;
    node->deps.for_each([&](const ID& dep) {
      auto span = target_.find(dep.peer);
      if (span == target_.end()) return;
      if (dep.counter < span->second.min() || dep.counter >= span->second.norm_end()) return;
      ++waiting;
      succ_[dep].push_back(entry);
    });
    out_degrees_[entry] = waiting;
    const std::int64_t last = std::min<std::int64_t>(
        static_cast<std::int64_t>(node->cnt) + static_cast<std::int64_t>(node->len) - 1,
        std::numeric_limits<Counter>::max());
    const CounterSpan& own = target_.at(entry.peer);
    if (static_cast<std::int64_t>(own.norm_end()) - 1 > last) {
      queue.push_back(ID{entry.peer, static_cast<Counter>(last + 1)});
    }
  }
  // Each entry of a peer also waits for the peer's previous entry.
  std::vector<ID> entries;
  entries.reserve(out_degrees_.size());
  for (const auto& [id, count] : out_degrees_) entries.push_back(id);
  std::ranges::sort(entries);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i - 1].peer != entries[i].peer) continue;
    ++out_degrees_[entries[i]];
    succ_[entries[i - 1]].push_back(entries[i]);
  }
  std::vector<ID> ready;
  for (const ID& id : entries) {
    if (out_degrees_.at(id) == 0) {
      out_degrees_.erase(id);
      ready.push_back(id);
    }
  }
  // At the start no node was emitted: ascending peer and counter.
  push_ready(stack_, std::move(ready), std::nullopt);
}

std::optional<DagCausalIter::Item> DagCausalIter::next() {
  while (!stack_.empty()) {
    const ID id = stack_.back();
    stack_.pop_back();
    auto span_it = target_.find(id.peer);
    if (span_it == target_.end()) internal_fault("a ready id's peer has no target span");
    CounterSpan& span = span_it->second;
    if (id.counter != span.min()) continue;
    AppDagNodeRef node = dag_->get(id);
    check_invariant(node != nullptr, "node of a target id should be in dag");
    const Counter from = std::max<Counter>(span.min() - node->cnt, 0);
    const Counter to = std::min(node->ctr_end(), span.norm_end()) - node->cnt;
    if (from >= to) continue;
    span.set_start(node->cnt + to);
    if (span.content_len() > 0) {
      const ID rest{id.peer, span.min()};
      if (!out_degrees_.contains(rest) && std::ranges::find(stack_, rest) == stack_.end()) {
        stack_.push_back(rest);
      }
    }
    frontier_ = Frontiers(ID{node->peer, node->cnt + to - 1});
    std::vector<ID> ready;
    auto first = succ_.lower_bound(node->id_start());
    auto last = succ_.lower_bound(ID{node->peer, node->ctr_end()});
    for (auto it = first; it != last; ++it) {
      for (const ID& waiting : it->second) {
        auto count = out_degrees_.find(waiting);
        if (count == out_degrees_.end()) continue;
        if (--count->second == 0) {
          out_degrees_.erase(count);
          ready.push_back(waiting);
        }
      }
    }
    succ_.erase(first, last);
    push_ready(stack_, std::move(ready), node->peer);
    return Item{std::move(node), static_cast<std::size_t>(from), static_cast<std::size_t>(to)};
  }
  return std::nullopt;
}

}  // namespace vimo
