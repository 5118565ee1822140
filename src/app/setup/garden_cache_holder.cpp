#include "app/setup/garden_cache_holder.h"

#include "app/storage/garden/garden_caches.h"

namespace tavlo::app {

std::shared_ptr<GardenCacheHolder> make_garden_cache_holder() {
  return std::make_shared<GardenCacheHolder>();
}

}  // namespace tavlo::app
