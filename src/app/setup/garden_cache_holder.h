#pragma once
// The holder of the current Garden's caches (app/storage/garden/garden_caches.h) that a run makes
// once and hands to its commands and sync attempts through AppHandle::garden_caches. Both
// executables make theirs here, beside the other parts every run starts with.

#include <memory>

namespace tavlo::app {

class GardenCacheHolder;

std::shared_ptr<GardenCacheHolder> make_garden_cache_holder();

}  // namespace tavlo::app
