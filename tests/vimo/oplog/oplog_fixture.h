#pragma once
// An op log over a shared arena with a list and a map root, changes whose ops the store can
// encode, and an import that files and releases changes the way a batch import does.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hand_history.h"
#include "vimo/core/arena.h"
#include "vimo/core/container_id.h"
#include "vimo/oplog/oplog.h"

namespace vimo::testing {

struct OpLogFixture {
  SharedArena arena;
  MergeInterval interval = std::make_shared<std::atomic<std::int64_t>>(1000);
  ContainerIdx list = arena.register_container(ContainerID::new_root("l", ContainerType::list()));
  ContainerIdx map = arena.register_container(ContainerID::new_root("m", ContainerType::map()));

  std::unique_ptr<OpLog> new_oplog() { return std::make_unique<OpLog>(arena, interval); }

  // One list insert of `len` values.
  Change list_change(PeerID peer, Counter counter, std::size_t len, Lamport lamport, Frontiers deps,
                     ContainerIdx container = {}) {
    const auto [start, end] =
        arena.alloc_values(std::vector<VimoValue>(len, VimoValue::from_i64(7)));
    Change c = make_change(peer, counter, len, lamport, std::move(deps));
    c.ops[0] =
        Op{list_op::Insert{
               SliceRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)}, 0},
           counter, container == ContainerIdx() ? list : container};
    return c;
  }
  // `len` map sets.
  Change map_change(PeerID peer, Counter counter, std::size_t len, Lamport lamport,
                    Frontiers deps) {
    Change c = make_change(peer, counter, len, lamport, std::move(deps));
    c.ops.clear();
    for (std::size_t i = 0; i < len; ++i) {
      const Counter at = counter + static_cast<Counter>(i);
      c.ops.push_back(Op{MapSet{"k", VimoValue::from_i64(at)}, at, map});
    }
    return c;
  }
  // The same history with ops the store can encode.
  Change encodable(const Change& c) {
    return list_change(c.id.peer, c.id.counter, c.atom_len(), c.lamport, c.deps);
  }
};

// Files what waits, merges what is ready and releases what that unblocks; the ranges merged.
inline SpanMap import_batch(OpLog& oplog, std::vector<Change> batch) {
  SpanMap imported;
  std::vector<ID> worklist;
  for (Change& c : batch) {
    const ChangeClass kind = classify_change(oplog.dag().vv(), c);
    if (std::holds_alternative<ChangeContained>(kind)) continue;
    if (const ID* waits_for = std::get_if<ID>(&kind)) {
      oplog.record_pending_change(std::move(c), *waits_for);
      continue;
    }
    worklist.push_back(c.id_last());
    oplog.try_apply_pending(std::move(c), &imported);
  }
  oplog.release_pending(std::move(worklist), &imported);
  return imported;
}

// "peer@counter: [change ids]" for every key of the pending table, sorted.
inline std::vector<std::string> describe(const PendingChanges& pending) {
  std::vector<std::string> out;
  for (const auto& [peer, keys] : pending.table()) {
    for (const auto& [counter, changes] : keys) {
      std::string line = ID{peer, counter}.to_string() + ":";
      for (const Change& c : changes) line += " " + c.id.to_string();
      out.push_back(std::move(line));
    }
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace vimo::testing
