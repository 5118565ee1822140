/*
 * Fails with CollectionNotFound, naming the last part of the collection's path, once the deleted
 * flag is set.
 */
#include "helvodb/collection/collection.h"

namespace helvodb {

HelvoResult<void> Collection::check_live() const {
  if (!deleted->load()) return {};
  return helvo_fail(herr::CollectionNotFound{path.filename().string()});
}

}  // namespace helvodb
