// Scans of a decoded batch of changes, run before the batch is merged into the op log.
#include <unordered_map>

#include "vimo/core/fault.h"
#include "vimo/core/mergeable.h"
#include "vimo/export/export.h"
#include "vimo/export/export_support.h"

namespace vimo {

namespace {

// An op's index with no id in the arena breaks an invariant and faults here, so callers use the
// result without a check.
ContainerID registered_id(SharedArena& arena, ContainerIdx idx) {
  std::optional<ContainerID> id = arena.idx_to_id(idx);
  check_invariant(id.has_value(), "decoded op container should be registered");
  return *std::move(id);
}

// Compares ends, so a partly known change still counts: with the peer known up to 5, a change at
// counter 3 of length 4 ends at 7 and brings ops, while one of length 2 ends at 5 and does not.
// The sum is taken in 64 bits so that a counter near its maximum cannot wrap.
bool brings_new_ops(const VersionVector& vv, const Change& change) {
  return std::int64_t{vv.get(change.id.peer)} <
         std::int64_t{change.id.counter} + static_cast<std::int64_t>(change.atom_len());
}

}  // namespace

std::vector<ContainerID> collect_new_root_containers(OpLog& oplog,
                                                     std::span<const Change> changes) {
  AppDag& dag = oplog.dag();
  const bool shallow = !dag.shallow_since_vv().empty();
  std::unordered_set<ContainerID> found;
  for (const Change& change : changes) {
    if (!brings_new_ops(dag.vv(), change)) continue;
    if (shallow && dag.new_part_before_shallow_root(change)) continue;
    // Changes whose dependencies are all known reach the state through the diff; only the ones
    // left waiting need their roots created here.
    bool all_known = true;
    // One dependency missing from the dag is enough to leave the change waiting; a change with no
    // dependencies passes as known.
    for (const ID& dep : dag.new_part_deps(change).ids()) {
      if (dag.get(dep) == nullptr) {
        all_known = false;
        break;
      }
    }
    if (all_known) continue;
    for (const Op& op : change.ops) {
      ContainerID id = registered_id(oplog.arena(), op.container);
      if (id.is_root() && !is_mergeable(id)) found.insert(std::move(id));
    }
  }
  return {found.begin(), found.end()};
}

// Takes a batch only when all its ops set or delete keys in root maps and all its peers are new to
// a full, non-shallow history. The first mismatch answers none, and nothing has been changed by
// then.
std::optional<RootMapFastPath> detect_root_map_fast_path(OpLog& oplog,
                                                         std::span<const Change> changes) {
  AppDag& dag = oplog.dag();
  if (changes.empty() || !dag.shallow_since_vv().empty()) return std::nullopt;
  RootMapFastPath out;
  std::unordered_map<PeerID, Counter> next;
  for (const Change& change : changes) {
    const PeerID peer = change.id.peer;
    if (dag.vv().get(peer) != 0) return std::nullopt;
    // A peer's changes must run from 0 without a gap, in batch order: after one covering 0 to 3
    // the next must start at 3, so a start at 2 or 4 declines the whole batch.
    auto [expected, added] = next.try_emplace(peer, 0);
    if (change.id.counter != expected->second) return std::nullopt;
    expected->second = change.ctr_end();
    for (const Op& op : change.ops) {
      ContainerID id = registered_id(oplog.arena(), op.container);
      if (!id.is_root() || is_mergeable(id) || id.container_type() != ContainerType::map()) {
        return std::nullopt;
      }
      // A name no document may hold is reported by the import, not taken here.
      if (!is_valid_root_name(id.name().as_str())) return std::nullopt;
      const MapSet* set = std::get_if<MapSet>(&op.content.v);
      if (set == nullptr) return std::nullopt;
      // A set without a value is a deletion and needs no value checks, but its root is still
      // recorded.
      if (set->value) {
        if (set->value->as_container() != nullptr) return std::nullopt;
        if (check_mergeable_placeholder(id, set->key.as_str(), *set->value)) return std::nullopt;
      }
      out.roots.insert(std::move(id));
    }
    out.batch_vv.insert(peer, change.ctr_end());
  }
  return out;
}

}  // namespace vimo
