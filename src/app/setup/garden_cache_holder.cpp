/*
 * Creates the shared cache holder and starts the watch on the current Garden's note folder through
 * it.
 */
#include "app/setup/garden_cache_holder.h"

#include "app/storage/garden/garden_caches.h"
#include "app/storage/garden/garden_location.h"
#include "app/storage/notes/note_store.h"
#include "app/storage/notes/saved_note_index.h"

namespace tavlo::app {

std::shared_ptr<GardenCacheHolder> make_garden_cache_holder() {
  return std::make_shared<GardenCacheHolder>();
}

void watch_current_garden_notes(
    GardenCacheHolder& holder, const std::filesystem::path& app_data_dir,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend) {
  auto garden = current_garden(app_data_dir, scoped_backend);
  // Without a current Garden there is nothing to watch, and the caller is not told.
  if (!garden) return;
  // Attaching the holder's caches comes first, because the watch is started on this root and its
  // identity picks the index path.
  const GardenRoot cached = with_garden_caches(std::move(*garden), &holder);
  // The same place the search lists the notes through.
  start_note_folder_watch(cached, saved_note_index_path(app_data_dir, cached.identity()));
}

}  // namespace tavlo::app
