#pragma once
// The flat scalar members of a payload: what the column store mirrors and what the
// metadata-only query path reads without walking nested values.

#include <string_view>
#include <variant>
#include <vector>

#include "helvodb/core/json_values.h"

namespace helvodb {

// One top-level member; key and text borrow from the payload.
struct PayloadScalar {
  std::string_view key;
  std::variant<double, bool, std::string_view> value;  // every number as a double
  bool operator==(const PayloadScalar&) const = default;
};

// The number, boolean and text members of an object payload, in key order. Keys holding a '.'
// are left out (they would read as paths), and so are nulls, arrays and objects; no payload or
// one that is not an object gives nothing.
std::vector<PayloadScalar> payload_scalar_fields(const JsonValue* payload);

}  // namespace helvodb
