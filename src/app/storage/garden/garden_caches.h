#pragma once
// What the storage of one Garden remembers from one operation to the next, so that a file every
// save reads (a version manifest, an editing history, the version files maintenance checks, the
// web pages the search index is built from) need not be parsed or digested again when its bytes
// are the ones seen last, and the helpers a save overlaps its writes with. Each module keeps its
// own kind of memo in a slot here (slot<T>, one T per Garden, made on first use); every T locks
// itself. Nothing is process-wide: a GardenRoot carries the caches of its Garden when it was
// opened for the application (GardenCacheHolder), and one without caches simply remembers
// nothing, which changes no answer, only how much is read again.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "app/storage/garden/garden_root.h"

namespace tavlo::app {

class GardenCaches {
 public:
  template <class T>
  T& slot() {
    const std::lock_guard lock(mutex_);
    std::shared_ptr<void>& held = slots_[std::type_index(typeid(T))];
    if (!held) held = std::make_shared<T>();
    return *static_cast<T*>(held.get());
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

// The caches of the Garden the application works in, kept by the run (AppHandle): asked for
// another Garden's identity, it drops what it held and starts empty, so nothing one Garden
// remembered outlives a change of Garden.
class GardenCacheHolder {
 public:
  std::shared_ptr<GardenCaches> for_garden(std::string_view identity) {
    const std::lock_guard lock(mutex_);
    if (!caches_ || identity_ != identity) {
      identity_ = std::string(identity);
      caches_ = std::make_shared<GardenCaches>();
    }
    return caches_;
  }

 private:
  std::mutex mutex_;
  std::string identity_;
  std::shared_ptr<GardenCaches> caches_;
};

// The memo of kind T of the Garden `root`, or null when it has no caches.
template <class T>
T* garden_cache(const GardenRoot& root) {
  GardenCaches* caches = root.caches();
  return caches == nullptr ? nullptr : &caches->slot<T>();
}

// `root` with the caches `holder` keeps for its Garden; unchanged without a holder.
inline GardenRoot with_garden_caches(GardenRoot root, GardenCacheHolder* holder) {
  if (holder != nullptr) root.use_caches(holder->for_garden(root.identity()));
  return root;
}

}  // namespace tavlo::app
