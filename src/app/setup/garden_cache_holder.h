#pragma once
// The holder of the current Garden's caches (app/storage/garden/garden_caches.h) that a run makes
// once and hands to its commands and sync attempts through AppHandle::garden_caches. Both
// executables make theirs here, beside the other parts every run starts with.

#include <filesystem>
#include <memory>

namespace tavlo::scoped_storage {
class ScopedStorage;
}

namespace tavlo::app {

class GardenCacheHolder;

std::shared_ptr<GardenCacheHolder> make_garden_cache_holder();

// Starts, in `holder`'s caches of the current Garden, the watch of its note folders and the load
// of its saved notes index, which the run's first search would otherwise start on its way
// (start_note_folder_watch). A Garden that cannot be opened is left to the commands, which
// report it.
void watch_current_garden_notes(
    GardenCacheHolder& holder, const std::filesystem::path& app_data_dir,
    const std::shared_ptr<scoped_storage::ScopedStorage>& scoped_backend = nullptr);

}  // namespace tavlo::app
