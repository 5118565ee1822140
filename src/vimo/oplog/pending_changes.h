#pragma once
// Imported changes whose dependencies are not in the op log yet. Each waits under the ID of the
// first dependency it lacks; when that ID arrives (PendingChanges::take_up_to), the changes filed
// at or below it are taken out and classified again.

#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vimo/core/change.h"
#include "vimo/core/ids.h"
#include "vimo/core/version.h"

namespace vimo {

using PendingTable = std::unordered_map<PeerID, std::map<Counter, std::vector<Change>>>;

// How to restore one key of the table when an import is rolled back.
struct PendingUndo {
  enum class Kind : std::uint8_t { added, grown, removed };
  Kind kind = Kind::added;
  std::size_t len = 0;          // grown: the list's length before
  std::vector<Change> changes;  // removed: the list as it was
};
using PendingUndoMap = std::unordered_map<ID, PendingUndo>;

// A change against what the op log holds (`vv`).
struct ChangeContained {};
struct ChangeReady {};
using ChangeClass = std::variant<ChangeContained, ChangeReady, ID>;  // ID: what it waits for
ChangeClass classify_change(const VersionVector& vv, const Change& change);

class PendingChanges {
 public:
  const PendingTable& table() const { return table_; }
  bool empty() const { return table_.empty(); }
  void clear() { table_.clear(); }

  // Files `change` under `waits_for`; with `undo`, notes the key's previous state once.
  void record(Change change, const ID& waits_for, PendingUndoMap* undo);
  // Takes out every change of `id`'s peer filed at or below `id`, in key order; with `undo`,
  // notes what each taken key held.
  std::vector<Change> take_up_to(const ID& id, PendingUndoMap* undo);
  // Restores the keys an import touched, then drops peers left without keys.
  void roll_back(PendingUndoMap undo);

 private:
  PendingTable table_;
};

}  // namespace vimo
