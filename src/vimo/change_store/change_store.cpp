#include "vimo/change_store/change_store.h"

#include "vimo/kv_store/mem_kv_store.h"

namespace vimo {

ChangeStore::ChangeStore(SharedArena arena, MergeInterval merge_interval)
    : inner_(std::make_shared<Mutex<Inner>>()),
      arena_(std::move(arena)),
      external_kv_(std::make_unique<MemKvStore>()),
      external_vv_(std::make_shared<Mutex<VersionVector>>()),
      merge_interval_(std::move(merge_interval)),
      container_index_(std::make_shared<Mutex<ContainerIdIndex>>()) {}

}  // namespace vimo
