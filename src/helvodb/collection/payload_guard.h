#pragma once
// The size cap of a point's payload, shared by every path that stores payloads.

#include <cstdint>

#include "helvodb/core/error.h"
#include "helvodb/core/json_values.h"

namespace helvodb {

// HELVO-027 when the payload's compact JSON text is longer than `max_payload_size` bytes (a
// payload of exactly the cap passes). Counting stops at the cap, so a huge payload costs no more
// than the cap to refuse.
HelvoResult<void> check_payload_size(std::uint64_t id, const JsonValue& payload,
                                     std::uint64_t max_payload_size);

}  // namespace helvodb
