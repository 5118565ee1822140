/*
 * Turns a failed capped size count into an error naming the point, the cap and the setting to
 * raise; the payload's real size is never known here.
 */
#include "helvodb/collection/payload_guard.h"

#include <string>

namespace helvodb {

HelvoResult<void> check_payload_size(std::uint64_t id, const JsonValue& payload,
                                     std::uint64_t max_payload_size) {
  if (json_value_size_capped(payload, max_payload_size)) return {};
  return helvo_fail(herr::GuardRail{
      "point " + std::to_string(id) + " payload exceeds max_payload_size cap of " +
      std::to_string(max_payload_size) + " bytes; raise `limits.max_payload_size` in HelvoConfig"});
}

}  // namespace helvodb
