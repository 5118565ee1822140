/*
 * Turns file changes in registered repositories into index jobs. Events from the FileWatcher are
 * matched against a list of folders copied from the registry at start, and the matching ids go to
 * the WatchBatcher, whose callback hands them to queue_index_job. As the list is fixed, a change
 * of the registry takes effect only when start_index_watcher runs again, which builds a complete
 * new watcher before it replaces the old one.
 */
#include "app/indexing/index_watcher.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "app/indexing/files/file_watcher.h"
#include "app/indexing/repository_files.h"

namespace tavlo::app::indexing {

IndexWatcher::IndexWatcher(std::unique_ptr<WatchBatcher> batcher,
                           std::unique_ptr<FileWatcher> watcher)
    : batcher_(std::move(batcher)), watcher_(std::move(watcher)) {}

// The event handler keeps a raw pointer to the batcher, so the batcher must go last.
IndexWatcher::~IndexWatcher() {
  watcher_.reset();  // no event reaches the batcher after this
  batcher_.reset();
}

namespace {

Result<std::shared_ptr<IndexWatcher>> make_watcher(const IndexContext& context,
                                                   std::chrono::milliseconds window) {
  const domain::RepositoryRegistry registry =
      TAVLO_TRY(load_repository_registry(context.app_data_dir));
  struct Watched {
    std::string id;
    std::string path;
  };
  std::vector<Watched> watched;
  for (const auto& repository : registry) watched.push_back({repository.id, repository.path});

  // The batch thread holds the jobs weakly: the watcher lives inside them.
  std::weak_ptr<IndexJobs> weak_jobs = context.jobs;
  IndexContext delivery{context.app_data_dir, nullptr};
  auto batcher =
      std::make_unique<WatchBatcher>(window, [weak_jobs, delivery](const std::string& id) {
        IndexContext now = delivery;
        now.jobs = weak_jobs.lock();
        if (!now.jobs) return;
        if (auto queued = queue_index_job(now, id); !queued)
          std::fprintf(stderr, "Automatic indexing could not queue %s: %s\n", id.c_str(),
                       queued.error().message.c_str());
      });
  WatchBatcher* sink = batcher.get();
  const std::string app_data = context.app_data_dir.lexically_normal().string();
  auto handler = [watched, app_data, sink](const std::expected<WatchEvent, std::string>& event) {
    if (!event) {
      std::fprintf(stderr, "Index watcher event failed: %s\n", event.error().c_str());
      return;
    }
    // Access events are dropped, since a job's own reading of the files would otherwise queue it
    // again.
    if (event->paths.empty() || event->kind == WatchEventKind::access) return;
    std::set<std::string> ids;
    // Commits write under the application data, so a repository that contains it would keep
    // re-indexing itself. With repository "/w" and data in "/w/data", a change of "/w/a.c" counts
    // and one below "/w/data" does not. Nested repositories can both match one path.
    for (const Watched& repository : watched)
      for (const std::string& path : event->paths)
        if (path_within(path, repository.path) && !path_within(path, app_data))
          ids.insert(repository.id);
    sink->add(ids);
  };
  auto file_watcher = TAVLO_TRY(FileWatcher::create(std::move(handler)));
  for (const Watched& repository : watched) {
    // A folder missing now stays unwatched until the next start; one that exists but cannot be
    // watched fails the whole start.
    if (!is_repository_dir(repository.path)) continue;
    TAVLO_TRY(file_watcher->watch_recursive(repository.path));
  }
  return std::make_shared<IndexWatcher>(std::move(batcher), std::move(file_watcher));
}

}  // namespace

Result<void> start_index_watcher(const IndexContext& context, std::chrono::milliseconds window) {
  IndexJobs& jobs = *context.jobs;
  // Built before a lock is taken, while the previous watcher keeps reporting changes.
  auto made = make_watcher(context, window);
  std::shared_ptr<IndexWatcher> previous;
  if (made) {
    std::lock_guard lock(jobs.watcher_mutex);
    previous = std::exchange(jobs.watcher, std::move(*made));
  }
  {
    std::lock_guard lock(jobs.watcher_error_mutex);
    if (made)
      jobs.watcher_error.reset();
    else
      jobs.watcher_error = made.error().message;
  }
  previous.reset();  // the old watcher stops outside every lock
  if (!made) return std::unexpected(made.error());
  return {};
}

}  // namespace tavlo::app::indexing
