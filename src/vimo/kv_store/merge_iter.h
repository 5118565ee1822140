#pragma once
// The scans of MemKvStore: the memory table alone when there is no table, otherwise the memory
// table laid over the tables (newest first). On equal keys the memory entry wins over every table
// and a newer table over an older one; removal markers are skipped when `skip_removed` is set
// (the export merge keeps them so the builder can decide).

#include <memory>
#include <vector>

#include "vimo/core/kv_store.h"
#include "vimo/kv_store/mem_kv_store.h"

namespace vimo {

std::unique_ptr<KvScan> make_kv_scan(const MemTable& mem_table,
                                     const std::vector<SsTableRef>& tables_oldest_first,
                                     const KvBound& start, const KvBound& end, bool skip_removed);

}  // namespace vimo
