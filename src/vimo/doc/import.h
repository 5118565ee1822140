#pragma once
// Import of export blobs into a document, under the transaction slot lock held by the caller.
// The op-log checkpoint is taken for every import that can reach the state, and any failure of
// the diff calculation or of its application rolls the op log back to it, so op log and state
// never disagree and a refused blob leaves value, version vector and frontiers as they were.

#include <cstdint>
#include <span>
#include <vector>

#include "vimo/core/change.h"
#include "vimo/core/errors.h"
#include "vimo/core/internal_string.h"
#include "vimo/diff_calc/diff_calculator.h"
#include "vimo/export/export.h"
#include "vimo/oplog/oplog.h"
#include "vimo/state/events.h"
#include "vimo/txn/doc_inner.h"

namespace vimo {

// What a decoded batch means for the op log before it is merged.
struct ImportBatchClass {
  // Some change brings ops the op log lacks and all of its dependencies are in the DAG.
  bool applicable = false;
  // Some change brings new ops and depends on history before the shallow start.
  bool needs_trimmed_history = false;
};
ImportBatchClass classify_import_batch(OpLog& oplog, const std::vector<Change>& changes);

// The document's import: header, then by mode the snapshot load or the merge of changes with
// the state update, then the events.
VimoResult<ImportStatus> import_locked(DocInner& inner, std::span<const std::uint8_t> blob,
                                       const InternalString& origin);

// A diff pass as the state applies it.
RecordedDiff recorded_from_pass(DiffPassResult pass, const InternalString& origin,
                                TriggerKind trigger, Frontiers to);

}  // namespace vimo
