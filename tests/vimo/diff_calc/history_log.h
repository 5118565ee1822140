#pragma once
// An op log that takes hand-made single-op changes, with the history cache fed as the document
// feeds it, and the version helpers the diff tests need.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vimo/core/arena.h"
#include "vimo/core/change.h"
#include "vimo/core/container_id.h"
#include "vimo/diff_calc/history_cache.h"
#include "vimo/diff_calc/version_info.h"
#include "vimo/oplog/oplog.h"

namespace vimo::testing {

struct HistoryLog {
  SharedArena arena;
  MergeInterval interval = std::make_shared<std::atomic<std::int64_t>>(1000);
  ContainerIdx tree = arena.register_container(ContainerID::new_root("t", ContainerType::tree()));
  ContainerIdx map = arena.register_container(ContainerID::new_root("m", ContainerType::map()));
  ContainerIdx mlist =
      arena.register_container(ContainerID::new_root("ml", ContainerType::movable_list()));
  OpLog oplog{arena, interval};
  HistoryCache cache{oplog};

  // Commits one change of `contents` (one op each) on top of `deps` (the whole log when none);
  // answers the ID of its first op.
  ID add(PeerID peer, std::vector<std::pair<ContainerIdx, OpContent>> contents,
         std::optional<Frontiers> deps = std::nullopt) {
    Change c;
    c.id = {peer, oplog.dag().vv().get(peer)};
    c.deps = deps ? *deps : oplog.dag().frontiers();
    c.lamport = *oplog.dag().frontiers_to_next_lamport(c.deps);
    Counter at = c.id.counter;
    for (auto& [container, content] : contents) {
      Op op{std::move(content), at, container};
      at += static_cast<Counter>(op.atom_len());
      c.ops.push_back(std::move(op));
    }
    const ID first = c.id;
    cache.record_change(c);
    oplog.insert_new_change(std::move(c), false);
    return first;
  }

  // A tree op: its target is the node it creates (its own ID) unless given.
  ID tree_op(PeerID peer, TreeOp::Kind kind, std::optional<TreeID> target,
             std::optional<TreeID> parent, std::vector<std::uint8_t> position,
             std::optional<Frontiers> deps = std::nullopt) {
    const TreeID self{peer, oplog.dag().vv().get(peer)};
    auto op = std::make_shared<const TreeOp>(
        TreeOp{kind, target.value_or(self), parent, std::move(position)});
    return add(peer, {{tree, OpContent(std::shared_ptr<const TreeOp>(op))}}, std::move(deps));
  }

  Frontiers now() { return oplog.dag().frontiers(); }
  VersionVector vv_of(const Frontiers& f) { return *oplog.dag().frontiers_to_vv(f); }
};

inline TreeID node(const ID& id) { return {id.peer, id.counter}; }

}  // namespace vimo::testing
