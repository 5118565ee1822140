#pragma once
// Automatic re-indexing: a watcher over the folders of every registered repository whose changes
// are gathered for a fixed window after the first one and then queued, one request per
// repository.

#include <chrono>
#include <memory>

#include "app/indexing/index_jobs.h"
#include "base/error.h"

namespace tavlo::app::indexing {

inline constexpr std::chrono::milliseconds kIndexWatchWindow{700};

class FileWatcher;
class WatchBatcher;

// The running watcher: dropping it stops the notifications and then the batch thread.
class IndexWatcher {
 public:
  IndexWatcher(std::unique_ptr<WatchBatcher> batcher, std::unique_ptr<FileWatcher> watcher);
  ~IndexWatcher();

 private:
  std::unique_ptr<WatchBatcher> batcher_;
  std::unique_ptr<FileWatcher> watcher_;  // destroyed first
};

// (Re)starts the watcher over the registry's existing folders and records the outcome in
// `watcher_error`. A failed start keeps the previous watcher. `window` is the batch window.
Result<void> start_index_watcher(const IndexContext& context,
                                 std::chrono::milliseconds window = kIndexWatchWindow);

}  // namespace tavlo::app::indexing
