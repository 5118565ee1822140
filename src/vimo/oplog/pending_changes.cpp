/*
 * Sorts a change into held, ready or waiting, and keeps waiting ones by the peer and counter of
 * the ID they lack. Recording and taking save each key's state before its first touch in the
 * caller's undo map, which roll_back consumes to restore the table.
 */
#include "vimo/oplog/pending_changes.h"

#include <iterator>

namespace vimo {

// The version's counters are exclusive ends. With end 5, a change at 3 of length 2 is contained,
// one at 3 of length 4 goes on to the dependency check though partly held, and one at 7 waits for
// counter 6.
ChangeClass classify_change(const VersionVector& vv, const Change& change) {
  const Counter start = change.id.counter;
  const Counter end = vv.get(change.id.peer);
  if (static_cast<std::int64_t>(end) >=
      static_cast<std::int64_t>(start) + static_cast<std::int64_t>(change.atom_len())) {
    return ChangeContained{};
  }
  if (end < start) return ID{change.id.peer, start - 1};
  for (const ID& dep : change.deps.ids()) {
    if (dep.counter >= vv.get(dep.peer)) return dep;
  }
  return ChangeReady{};
}

void PendingChanges::record(Change change, const ID& waits_for, PendingUndoMap* undo) {
  auto& keys = table_[waits_for.peer];
  auto [it, added] = keys.try_emplace(waits_for.counter);
  if (undo != nullptr && !undo->contains(waits_for)) {
    PendingUndo entry;
    entry.kind = added ? PendingUndo::Kind::added : PendingUndo::Kind::grown;
    // Read before the push below, so the length leaves out the new change.
    entry.len = it->second.size();
    undo->emplace(waits_for, std::move(entry));
  }
  it->second.push_back(std::move(change));
}

std::vector<Change> PendingChanges::take_up_to(const ID& id, PendingUndoMap* undo) {
  std::vector<Change> taken;
  auto peer = table_.find(id.peer);
  if (peer == table_.end()) return taken;
  auto& keys = peer->second;
  auto last = keys.upper_bound(id.counter);
  for (auto it = keys.begin(); it != last; ++it) {
    if (undo != nullptr) {
      const ID key{id.peer, it->first};
      auto found = undo->find(key);
      if (found == undo->end()) {
        undo->emplace(key, PendingUndo{PendingUndo::Kind::removed, 0, it->second});
      } else if (found->second.kind == PendingUndo::Kind::grown) {
        const auto kept = static_cast<std::ptrdiff_t>(found->second.len);
        found->second = PendingUndo{PendingUndo::Kind::removed,
                                    0,
                                    {it->second.begin(), std::next(it->second.begin(), kept)}};
      }
    }
    std::move(it->second.begin(), it->second.end(), std::back_inserter(taken));
  }
  keys.erase(keys.begin(), last);
  if (keys.empty()) table_.erase(peer);
  return taken;
}

void PendingChanges::roll_back(PendingUndoMap undo) {
  for (auto& [key, entry] : undo) {
    switch (entry.kind) {
      case PendingUndo::Kind::added: {
        auto peer = table_.find(key.peer);
        if (peer != table_.end()) peer->second.erase(key.counter);
        break;
      }
      case PendingUndo::Kind::grown: {
        auto peer = table_.find(key.peer);
        if (peer == table_.end()) break;
        auto list = peer->second.find(key.counter);
        if (list != peer->second.end() && list->second.size() > entry.len) {
          list->second.resize(entry.len);
        }
        break;
      }
      case PendingUndo::Kind::removed:
        table_[key.peer][key.counter] = std::move(entry.changes);
        break;
    }
  }
  // empty() looks only at peers, so one left without keys would make the table seem occupied.
  std::erase_if(table_, [](const auto& peer) { return peer.second.empty(); });
}

}  // namespace vimo
